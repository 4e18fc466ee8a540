#!/usr/bin/env bash
# Builds the archive fuzz target with clang and libFuzzer (AddressSanitizer
# and UBSan) and runs it for a given time from seed archives made by cvftool.
#
#   tests/archive/run-fuzz.sh [SECONDS]      default 600
#
# Prints the executions and the crashes found; crash inputs stay in
# build/archive-fuzz/artifacts. Exits non-zero when there were crashes.
set -euo pipefail
seconds=${1:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/archive-fuzz

source "$root/scripts/lib/fuzz.sh"
quiv_fuzz_build "$build" archive_fuzz cvftool

# Seeds: small archives of every shape the format has.
seeds=$build/seeds
rm -rf "$seeds" "$build/work"
mkdir -p "$seeds" "$build/work/tree/data/deeper" "$build/work/patch/data" "$build/artifacts" "$build/corpus"
cd "$build/work"
printf '// texts\r\n13\tReady\r\n0\tMissing %%s game\r\n' >tree/UpdaterMsg.dat
printf '21\tOptions\n\n3\tafter the end\n' >tree/UpdaterOptionText.dat
printf 'leaf\n' >tree/data/deeper/leaf.txt
head -c 600 /dev/zero >tree/data/zeros.bin
printf '13\tUpdated\n' >patch/UpdaterMsg.dat
printf 'x' >patch/data/x
tool="$build/cvftool"
"$tool" create "$seeds/empty.cvf"
"$tool" create "$seeds/tree.cvf" && "$tool" add -L 9 "$seeds/tree.cvf" tree/. >/dev/null
"$tool" create "$seeds/patch.cvf" && "$tool" add -L 1 "$seeds/patch.cvf" patch/. >/dev/null
cp "$seeds/tree.cvf" "$seeds/merged.cvf" && "$tool" merge "$seeds/patch.cvf" "$seeds/merged.cvf"
"$tool" create "$seeds/dirs.cvf" && "$tool" mkdir "$seeds/dirs.cvf" a/b/c d >/dev/null
printf 'SFILESYSTEM' >"$seeds/signature-only.cvf"

cat >"$build/archive.dict" <<'DICT'
"SFILESYSTEM\x00"
".\x00"
"..\x00"
"\x0c\x00\x00\x00"
"\x20\x01\x00\x00"
"\x78\x9c"
"\x78\x01"
"\xff\xff\xff\x7f"
"UpdaterMsg.dat\x00"
DICT

cd "$build"
log=$build/fuzz.log
set +e
./archive_fuzz -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
  -dict="$build/archive.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus" "$seeds" >"$log" 2>&1
status=$?
set -e
runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || true)
[ -n "$runs" ] || runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
crashes=$(find "$build/artifacts" -type f | wc -l)
echo "archive fuzzing: $seconds s, $runs executions, $crashes crashes (libFuzzer exit $status); log in $log"
tail -n 12 "$log" | grep -E 'stat::|cov:|ERROR|SUMMARY' || true
[ "$crashes" -eq 0 ] && [ "$status" -eq 0 ]
