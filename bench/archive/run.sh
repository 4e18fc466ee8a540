#!/usr/bin/env bash
# Benchmark of the archive rebuild and merge against cp. See README.md.
#
#   bench/archive/run.sh [WORKDIR]      default /tmp/quiv-archive-bench
#   REPS=5 FILES=100000 BYTES=1073741824 bench/archive/run.sh
#   BASELINE=/path/to/other/cvftool bench/archive/run.sh   also times that
#                                       cvftool's merges, in the same run
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/archive-bench
work=${1:-/tmp/quiv-archive-bench}
reps=${REPS:-5}
files=${FILES:-100000}
bytes=${BYTES:-1073741824}
patches=(1250 2500 5000 10000)
baseline=${BASELINE:-}

echo "building (Release, no sanitizers) in $build" >&2
cmake --preset host -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUIV_SANITIZE=OFF -DQUIV_BUILD_TESTS=OFF \
  >"$root/build/archive-bench.configure.log" 2>&1 || { cat "$root/build/archive-bench.configure.log"; exit 1; }
cmake --build "$build" --target cvftool archive_bench_generate >/dev/null
tool=$build/cvftool
generate=$build/archive_bench_generate

mkdir -p "$work"
cd "$work"
rm -f ./*.cvf ./*.cvf.optimizing

# Milliseconds one command takes; the caches are settled first, so that
# write-back of an earlier step does not land in this one.
elapsed() {
  sync
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
calc() { awk "BEGIN {print $1}"; }
copy_and_sync() { cp "$1" "$2" && sync "$2"; }

echo "generating: $files files, $bytes bytes in /dNN/sNN/" >&2
"$generate" main main.cvf "$files" "$bytes" >&2
for n in "${patches[@]}"; do "$generate" patch "patch$n.cvf" "$n" >&2; done
cp main.cvf merged.cvf
"$tool" merge "patch${patches[-1]}.cvf" merged.cvf
"$tool" verify merged.cvf >&2

# ---- merge: time against patch size ------------------------------------------------
# "merge -n" is the merge alone (journaled, on the disk when it returns);
# "merge" checks the patch first, as the launcher does. A baseline cvftool's
# merge is timed alone and followed by a sync of the archive, which is what
# putting its result on the disk costs.
merge_and_sync() { "$@" && sync target.cvf; }
declare -A merge_ms checked_ms base_ms base_sync_ms
for n in "${patches[@]}"; do
  runs=() checked=() base=() base_sync=()
  for _ in $(seq "$reps"); do
    cp main.cvf target.cvf
    runs+=("$(elapsed "$tool" merge -n "patch$n.cvf" target.cvf)")
    cp main.cvf target.cvf
    checked+=("$(elapsed "$tool" merge "patch$n.cvf" target.cvf)")
    if [ -n "$baseline" ]; then
      cp main.cvf target.cvf
      base+=("$(elapsed "$baseline" merge "patch$n.cvf" target.cvf)")
      cp main.cvf target.cvf
      base_sync+=("$(elapsed merge_and_sync "$baseline" merge "patch$n.cvf" target.cvf)")
    fi
  done
  merge_ms[$n]=$(median "${runs[@]}")
  checked_ms[$n]=$(median "${checked[@]}")
  if [ -n "$baseline" ]; then
    base_ms[$n]=$(median "${base[@]}")
    base_sync_ms[$n]=$(median "${base_sync[@]}")
  fi
done
"$tool" verify target.cvf >&2

# ---- rebuild and optimize against cp ---------------------------------------------------
# Every timed command reads a copy of the merged archive made just before it,
# so that all of them start from files in the same state.
fresh() { rm -f "$2"; cp merged.cvf "$1"; }
cp_runs=() rebuild_runs=() cpsync_runs=() optimize_runs=()
for _ in $(seq "$reps"); do
  fresh source.cvf copy.cvf
  cp_runs+=("$(elapsed cp source.cvf copy.cvf)")
  fresh source.cvf rebuilt.cvf
  rebuild_runs+=("$(elapsed "$tool" rebuild source.cvf rebuilt.cvf)")
  fresh source.cvf copy.cvf
  cpsync_runs+=("$(elapsed copy_and_sync source.cvf copy.cvf)")
  fresh optimized.cvf copy.cvf
  optimize_runs+=("$(elapsed "$tool" optimize optimized.cvf)")
done
rm -f source.cvf copy.cvf
"$tool" verify optimized.cvf >&2
cmp -s rebuilt.cvf optimized.cvf || { echo "rebuild and optimize wrote different bytes" >&2; exit 1; }
echo "runs (ms): cp ${cp_runs[*]}; rebuild ${rebuild_runs[*]}; cp+sync ${cpsync_runs[*]}; optimize ${optimize_runs[*]}" >&2

cp_ms=$(median "${cp_runs[@]}")
rebuild_ms=$(median "${rebuild_runs[@]}")
cpsync_ms=$(median "${cpsync_runs[@]}")
optimize_ms=$(median "${optimize_runs[@]}")
size=$(stat -c %s merged.cvf)
live=$(stat -c %s optimized.cvf)

echo
echo "archive: $(stat -c %s main.cvf) bytes, $files files; merged with a ${patches[-1]}-file patch: $size bytes, $live live"
echo "medians of $reps runs"
printf '  %-44s %7s ms\n' "cp of the merged archive" "$cp_ms"
printf '  %-44s %7s ms   %.2f x as fast as cp\n' "cvftool rebuild (no dead space, new file)" "$rebuild_ms" \
  "$(calc "$cp_ms / $rebuild_ms")"
printf '  %-44s %7s ms\n' "cp, then sync of the copy" "$cpsync_ms"
printf '  %-44s %7s ms   %.2f x as fast as cp and sync, %.2f x as fast as cp\n' \
  "cvftool optimize (rebuild, flush, replace)" "$optimize_ms" \
  "$(calc "$cpsync_ms / $optimize_ms")" "$(calc "$cp_ms / $optimize_ms")"
echo "merge into the archive (files of the patch: merge -n, time per 1000 files; merge with the patch check)"
for n in "${patches[@]}"; do
  printf '  %6d files %7s ms %8.1f ms per 1000; checked first %7s ms\n' "$n" "${merge_ms[$n]}" \
    "$(calc "${merge_ms[$n]} * 1000 / $n")" "${checked_ms[$n]}"
done
if [ -n "$baseline" ]; then
  echo "baseline $baseline: merge alone; merge followed by sync of the archive"
  for n in "${patches[@]}"; do
    printf '  %6d files %7s ms; with sync %7s ms\n' "$n" "${base_ms[$n]}" "${base_sync_ms[$n]}"
  done
fi
first=${patches[0]} last=${patches[-1]}
printf '  growth from %d to %d files: %.1f ms per 1000 files\n' "$first" "$last" \
  "$(calc "(${merge_ms[$last]} - ${merge_ms[$first]}) * 1000 / ($last - $first)")"
