#!/usr/bin/env bash
# The update run's tests built with ThreadSanitizer in a tree of their own
# and run there; any report of a data race fails the test.
#   run-tsan.sh <source dir> <build dir>
set -euo pipefail
source_dir=$1 build_dir=$2
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIV_TSAN=ON \
  -DQUIV_UPDATE_HOST=127.0.0.1 >"$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" --target test_update_run -j "$(nproc)" >"$build_dir.build.log" 2>&1 \
  || { tail -50 "$build_dir.build.log"; exit 1; }
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build_dir/test_update_run"
