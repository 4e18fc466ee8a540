#!/usr/bin/env bash
# Builds the update-sequence fuzz target with clang and libFuzzer
# (AddressSanitizer and UBSan) and runs it for a given time from a few seed
# conversations.
#
#   tests/update/run-fuzz.sh [SECONDS]      default 600
#
# Prints the executions and the crashes found; crash inputs stay in
# build/update-fuzz/artifacts. Exits non-zero when there were crashes.
set -euo pipefail
seconds=${1:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/update-fuzz

source "$root/scripts/lib/fuzz.sh"
quiv_fuzz_build "$build" sequence_fuzz

# Seeds: an up-to-date answer, a refusal, a list of three, a list of seven in
# two packets, a reply repeated after its list.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$build/artifacts" "$build/corpus"
python3 - "$seeds" <<'PY'
import struct, sys
out = sys.argv[1]
def reply(selector): return bytes([0, selector]) + struct.pack("<ii", 347, 8080)
def entry(name, size): return bytes([len(name)]) + name + struct.pack("<i", size)
def listing(*entries):
    entries = list(entries) + [entry(b"", 0)] * (5 - len(entries))
    return bytes([1]) + b"".join(entries)
tick = bytes([3])
seeds = {
    "current": reply(0) + tick,
    "refused": reply(6) + tick + tick,
    "three": reply(3) + listing(entry(b"patch0346.cvf", 100), entry(b"346", 0), entry(b"sub\\a.dat", 5)) + tick,
    "seven": reply(5) + listing(*[entry(b"f%d.dat" % i, i + 1) for i in range(5)])
             + listing(entry(b"f5.dat", 1), entry(b"f6.dat", 2)) + tick,
    "repeated": reply(1) + reply(6) + listing(entry(b"x.dat", 1)) + reply(2) + tick + bytes([5]) + tick,
}
for name, data in seeds.items():
    open(f"{out}/{name}", "wb").write(data)
PY

cd "$build"
log=$build/fuzz.log
set +e
./sequence_fuzz -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/corpus" "$seeds" >"$log" 2>&1
status=$?
set -e
runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
crashes=$(find "$build/artifacts" -type f | wc -l)
echo "update sequence fuzzing: $seconds s, $runs executions, $crashes crashes (libFuzzer exit $status); log in $log"
tail -n 12 "$log" | grep -E 'stat::|cov:|ERROR|SUMMARY' || true
[ "$crashes" -eq 0 ] && [ "$status" -eq 0 ]
