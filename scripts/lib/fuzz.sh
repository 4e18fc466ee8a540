# Shared by the fuzz scripts: a clang build tree with libFuzzer, AddressSanitizer
# and UBSan. Source this file.

# quiv_fuzz_build BUILD_DIR TARGET...: configures BUILD_DIR (once) and builds
# the targets; on failure shows the log's end and exits.
quiv_fuzz_build() {
  local build=$1; shift
  local root flags
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DQUIV_FUZZ=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  cmake --build "$build" --target "$@" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }
}
