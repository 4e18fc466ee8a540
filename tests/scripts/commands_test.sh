#!/usr/bin/env bash
# The two commands' arguments, run from a shell: usage on --help, status 2
# and a message for what they do not take, and -R's choice of tests and
# targets (scripts/lib/test_needs.py) against this build tree's own tests.
#
#   commands_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$(realpath "$2")
failures=0

# expect STATUS TEXT COMMAND...: COMMAND exits with STATUS and prints a line
# holding TEXT (on either stream); with grep_mode=-x the line must be TEXT.
grep_mode=
expect() {
  local status=$1 text=$2; shift 2
  local out got
  out=$("$@" 2>&1 </dev/null); got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF $grep_mode -- "$text" <<<"$out"; then
    echo "FAIL: $* exited $got (wanted $status) and printed:"
    sed 's/^/    /' <<<"$out"
    echo "    (wanted a line with: $text)"
    failures=$((failures + 1))
  else
    echo "ok: $*"
  fi
}

cd "$source_dir"
# Each of these ends before anything is installed, configured or built.
expect 0 "usage: scripts/test" scripts/test --help
expect 0 "usage: scripts/test" scripts/test -h
expect 0 "REQUIRED_FILES" scripts/test --help
expect 2 "-R needs a regular expression" scripts/test -R
expect 2 "-R needs a regular expression" scripts/test --host -R ""
expect 2 "unknown argument: --frobnicate" scripts/test --frobnicate
expect 2 "exclude each other" scripts/test --host --win32
expect 0 "usage: scripts/demo" scripts/demo --help
expect 0 "usage: scripts/demo" scripts/demo -h
expect 2 "unknown argument: --frobnicate" scripts/demo --frobnicate

# What -R picks in this tree: no test at all is an error; a test program
# needs itself, a script test the programs in its command line.
needs=scripts/lib/test_needs.py
grep_mode=-x
expect 1 "scripts/test: no test matches -R 'no_such_test_anywhere' (ctest -N lists the tests of a build tree)" python3 "$needs" -R no_such_test_anywhere "$build_dir"
expect 0 "$build_dir 1 test_app" python3 "$needs" -R '^test_app$' "$build_dir"
expect 0 "$build_dir 1 cvftool" python3 "$needs" -R '^test_cvftool$' "$build_dir"
expect 0 "$build_dir 1 quiv-update-server update-server-load" python3 "$needs" -R '^test_update_server_idle_flood$' "$build_dir"
# This test names only its own script: nothing to build.
expect 0 "$build_dir 1" python3 "$needs" -R '^test_scripts$' "$build_dir"

echo "$failures failed"
[ "$failures" -eq 0 ]
