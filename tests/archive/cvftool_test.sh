#!/usr/bin/env bash
# cvftool from the outside: a directory tree goes in and comes out byte for
# byte, merge and optimize do what the launcher does, verify finds damage,
# and every kind of failure has its exit code.
#
#   cvftool_test.sh CVFTOOL [RUNNER...]     e.g. cvftool_test.sh build/cvftool.exe wine
set -uo pipefail

tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
runner=("$@")
here=$(cd "$(dirname "$0")" && pwd)
# The locale chooses Wine's code page; the shell tools here need none.
program_locale=${LC_ALL:-}
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/cvftool-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Windows programs end their lines with CR LF.
cvf() { LC_ALL=$program_locale "${runner[@]}" "$tool" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
expect_status() {  # expect_status CODE COMMAND...
  local want=$1; shift
  cvf "$@" >out.txt 2>err.txt
  local got=$?
  [ "$got" -eq "$want" ] || fail "cvftool $* exited $got, expected $want: $(tr -d '\r' <err.txt)"
}

# ---- A tree with nested directories, binary, empty and large files --------
# Names beyond ASCII only natively: under Wine they pass through code pages
# that depend on the host's installed locales.
python3 - "${#runner[@]}" <<'PY'
import os, random, sys
random.seed(7)
files = {
    "tree/UpdaterMsg.dat": b"// texts\r\n13\tReady\r\n0\tMissing game\r\n",
    "tree/empty": b"",
    "tree/Mixed Case Name.TXT": b"spaces and capitals\n",
    "tree/data/big.bin": bytes(random.getrandbits(8) for _ in range(300000)),
    "tree/data/zeros.bin": bytes(200000),
    "tree/data/deeper/deepest/leaf.txt": b"leaf\n",
}
if sys.argv[1] == "0":
    files[b"tree/\xea\xb0\x80\xeb\x82\x98.txt"] = b"\xed\x95\x9c\xea\xb8\x80\n"
for name, data in files.items():
    os.makedirs(os.path.dirname(name), exist_ok=True)
    with open(name, "wb") as f:
        f.write(data)
os.makedirs("tree/data/empty dir", exist_ok=True)
PY

expect_status 0 create main.cvf
[ "$(wc -c <main.cvf)" -eq 288 ] || fail "a new archive is not 288 bytes"
expect_status 0 add main.cvf tree/.
expect_status 0 verify main.cvf
grep -q "no problems" out.txt || fail "verify of a fresh archive: $(cat out.txt)"

# The listing names every file and directory of the tree, with its size.
expect_status 0 ls -R main.cvf
(cd tree && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) | sort >want.txt
sort out.txt >got.txt
diff want.txt got.txt >/dev/null || fail "ls -R differs from the tree: $(diff want.txt got.txt | head -5)"
expect_status 0 ls -l main.cvf data
grep -Eq '^f +[0-9]+ +300000  data/big.bin$' out.txt || fail "ls -l shows no size for big.bin: $(cat out.txt)"
grep -Eq '^d +- +-  data/deeper/$' out.txt || fail "ls -l shows no directory: $(cat out.txt)"

# Out again, byte for byte.
expect_status 0 extract -C out main.cvf
diff -r tree out >/dev/null || fail "the extracted tree differs: $(diff -r tree out | head -5)"
expect_status 0 extract -C part main.cvf data/deeper /updatermsg.dat
cmp -s tree/data/deeper/deepest/leaf.txt part/deeper/deepest/leaf.txt || fail "extract of one directory"
cmp -s tree/UpdaterMsg.dat part/UpdaterMsg.dat || fail "extract of one file, looked up without case"

# Adding again: files are only replaced when asked.
expect_status 6 add main.cvf tree/empty
expect_status 0 add -f -L 0 main.cvf tree/empty
expect_status 0 add -d new/place main.cvf tree/UpdaterMsg.dat
expect_status 0 ls main.cvf new/place
[ "$(cat out.txt)" = "new/place/UpdaterMsg.dat" ] || fail "add -d: $(cat out.txt)"
expect_status 0 mkdir main.cvf made/a/b made/c
expect_status 0 ls -R main.cvf made
[ "$(cat out.txt | tr '\n' ' ')" = "made/a/ made/a/b/ made/c/ " ] || fail "mkdir: $(cat out.txt)"
expect_status 0 rm main.cvf made new/place/UpdaterMsg.dat
expect_status 4 ls main.cvf made

# ---- merge and optimize ------------------------------------------------------
mkdir -p patch/data
printf '13\tUpdated\r\n' >patch/UpdaterMsg.dat
printf 'new file\n' >patch/data/added.txt
expect_status 0 create patch.cvf
expect_status 0 add patch.cvf patch/.
before=$(wc -c <main.cvf)
expect_status 0 merge patch.cvf main.cvf
after=$(wc -c <main.cvf)
[ "$after" -gt "$before" ] || fail "merge did not grow the archive"
expect_status 0 extract -C merged main.cvf
cmp -s patch/UpdaterMsg.dat merged/UpdaterMsg.dat || fail "merge did not replace UpdaterMsg.dat"
cmp -s patch/data/added.txt merged/data/added.txt || fail "merge did not add data/added.txt"
cmp -s tree/data/big.bin merged/data/big.bin || fail "merge lost data/big.bin"
expect_status 0 ls main.cvf
[ "$(tail -n 1 out.txt)" = "UpdaterMsg.dat" ] || fail "the merged file does not stand last: $(cat out.txt)"

expect_status 0 verify main.cvf
grep -Eq '[1-9][0-9]* dead' out.txt || fail "verify shows no dead space after a merge: $(cat out.txt)"
expect_status 0 optimize main.cvf
[ "$(wc -c <main.cvf)" -lt "$after" ] || fail "optimize did not shrink the archive"
[ ! -e main.cvf.optimizing ] || fail "optimize left its output behind"
expect_status 0 verify main.cvf
grep -q ' 0 dead; no problems' out.txt || fail "verify after optimize: $(cat out.txt)"
expect_status 0 extract -C optimized main.cvf
diff -r merged optimized >/dev/null || fail "optimize changed the contents"

expect_status 3 rebuild missing.cvf copy.cvf
expect_status 0 rebuild main.cvf rebuilt.cvf
cmp -s main.cvf rebuilt.cvf || fail "rebuilding an archive without dead space changed its bytes"
expect_status 5 rebuild main.cvf rebuilt.cvf

# A patch directory where the archive holds a file fails the merge.
mkdir -p conflict/UpdaterMsg.dat
printf 'x' >conflict/UpdaterMsg.dat/inner
expect_status 0 create conflict.cvf
expect_status 0 add conflict.cvf conflict/.
expect_status 6 merge conflict.cvf main.cvf
expect_status 3 merge patch.cvf nothing.cvf
[ ! -e nothing.cvf ] || fail "merge into a missing archive made one"

# ---- verify finds damage -----------------------------------------------------
cp main.cvf damaged.cvf
size=$(wc -c <damaged.cvf)
# The last byte of the file is the Adler-32 trailer of the last entry.
printf '\x00' | dd of=damaged.cvf bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
printf '\xFF' | dd of=damaged.cvf bs=1 seek=$((size - 2)) conv=notrunc 2>/dev/null
expect_status 1 verify damaged.cvf
grep -q 'problem' out.txt || fail "verify found nothing in a damaged archive: $(cat out.txt)"
grep -Eq 'Adler-32|damaged' out.txt || fail "verify does not say what is wrong: $(cat out.txt)"
# A root listing that points outside the file.
cp main.cvf broken.cvf
printf '\xF0\xFF\xFF\x7F' | dd of=broken.cvf bs=1 seek=$((12 + 272)) conv=notrunc 2>/dev/null
expect_status 1 verify broken.cvf
grep -q 'outside the file' out.txt || fail "verify of a broken root: $(cat out.txt)"

# A directory whose listing is the root's: every walk must end, and say why.
expect_status 0 create loop.cvf
expect_status 0 mkdir loop.cvf a
printf '\x0c\x00\x00\x00' | dd of=loop.cvf bs=1 seek=$((288 + 268)) conv=notrunc 2>/dev/null
expect_status 1 verify loop.cvf
grep -q 'already walked' out.txt || fail "verify of a looping tree: $(cat out.txt)"
expect_status 6 ls -R loop.cvf
grep -q 'already walked' err.txt || fail "ls -R of a looping tree: $(tr -d '\r' <err.txt)"
expect_status 6 extract -C loop-out loop.cvf
expect_status 6 rebuild loop.cvf loop-copy.cvf
[ ! -e loop-copy.cvf ] || fail "a failed rebuild left its output"

# ---- verify -m: what harms a merge against what a merge skips -------------------
# A patch with a file entry of stored size 0 and two bytes after a zlib
# stream: the strict check reports both, the merge takes the patch.
mkdir -p quirky
printf 'first\n' >quirky/first.txt
printf 'second\n' >quirky/second.txt
expect_status 0 create quirky.cvf
expect_status 0 add quirky.cvf quirky/.
python3 - quirky.cvf <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
first = 288                      # first.txt, the first record appended
stored = struct.unpack_from("<i", data, first + 260)[0]
second = first + 276 + stored    # second.txt
struct.pack_into("<i", data, first + 260, 0)            # no stored bytes
struct.pack_into("<i", data, second + 260, struct.unpack_from("<i", data, second + 260)[0] + 2)
data += b"\x13\x37"              # two bytes after second.txt's stream
open(path, "wb").write(data)
PY
expect_status 1 verify quirky.cvf
grep -q 'no stored bytes' out.txt || fail "verify does not report the empty entry: $(cat out.txt)"
grep -q 'mergeable as a patch' out.txt || fail "verify does not say the patch is mergeable: $(cat out.txt)"
expect_status 0 verify -m quirky.cvf
grep -q '2 stored bytes follow' out.txt || fail "verify -m does not list the bytes after the stream: $(cat out.txt)"
grep -Eq 'mergeable as a patch: .* appends at most [0-9]+ bytes' out.txt || fail "verify -m: $(cat out.txt)"
cp main.cvf quirky-main.cvf
expect_status 0 merge quirky.cvf quirky-main.cvf
grep -q 'no stored bytes' err.txt || fail "merge does not note the empty entry: $(tr -d '\r' <err.txt)"
expect_status 0 verify quirky-main.cvf
expect_status 0 extract -C quirky-out quirky-main.cvf second.txt
cmp -s quirky/second.txt quirky-out/second.txt || fail "the merged second.txt differs"
# Without the check the stored bytes are copied as they are.
cp main.cvf raw-main.cvf
expect_status 0 merge -n quirky.cvf raw-main.cvf
expect_status 1 verify raw-main.cvf
grep -q '2 stored bytes follow' out.txt || fail "merge -n changed the stored bytes: $(cat out.txt)"
# A damaged patch is refused with its own code, says why, and changes nothing.
expect_status 7 verify -m damaged.cvf
grep -q 'cannot be merged as a patch' out.txt || fail "verify -m of a damaged patch: $(cat out.txt)"
expect_status 7 verify -m loop.cvf
cp main.cvf refused.cvf
expect_status 7 merge damaged.cvf refused.cvf
cmp -s main.cvf refused.cvf || fail "a refused patch changed the archive"

# ---- a change interrupted: the journal is rolled back by the next command ----------
cp main.cvf journaled.cvf
before_listing=$(cvf ls -R -l journaled.cvf)
python3 - journaled.cvf <<'PY'
import struct, sys, zlib
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
# The root's "." record links to a record appended after the old end, as a
# merge stopped after writing its links would leave it.
old_length, field = len(data), 12 + 272
original = bytes(data[field:field + 4])
data += b"\0" * 276
struct.pack_into("<I", data, field, old_length)
open(path, "wb").write(data)
nonce = 0x2468ACE0
header = bytearray(b"SFJOURNL" + struct.pack("<IIIII", 1, old_length, nonce, 12, 0))
header += struct.pack("<I", zlib.crc32(bytes(header)))
record = struct.pack("<I", field) + original
record += struct.pack("<I", zlib.crc32(struct.pack("<II", nonce, 0) + record))
open(path + ".journal", "wb").write(bytes(header) + record)
PY
expect_status 0 ls -R -l journaled.cvf
[ "$(cat out.txt)" = "$before_listing" ] || fail "the interrupted change was not rolled back: $(head -3 out.txt)"
grep -q 'rolled back' err.txt || fail "no word of the rollback: $(tr -d '\r' <err.txt)"
[ ! -e journaled.cvf.journal ] || fail "the journal stayed"
cmp -s main.cvf journaled.cvf || fail "the rolled back archive differs from the old one"

# ---- names compare as the launcher compares them ---------------------------------
printf 'zone one\n' >Zone.map
printf 'zone two\n' >zone.map-lower && mkdir -p lower && cp zone.map-lower lower/zone.map
expect_status 0 create zones.cvf
expect_status 0 add zones.cvf Zone.map
expect_status 6 add zones.cvf lower/zone.map
grep -q 'exists (add -f replaces it)' err.txt || fail "zone.map beside Zone.map: $(tr -d '\r' <err.txt)"
expect_status 0 cat zones.cvf ZONE.MAP
[ "$(cat out.txt)" = "zone one" ] || fail "ZONE.MAP does not find Zone.map: $(cat out.txt)"
expect_status 0 add -f zones.cvf lower/zone.map
expect_status 0 ls zones.cvf
[ "$(cat out.txt)" = "zone.map" ] || fail "zone.map did not replace Zone.map: $(cat out.txt)"

# ---- names in the game's code page ---------------------------------------------------
# Natively only: under Wine names pass through the code pages of the host's locales.
if [ ${#runner[@]} -eq 0 ]; then
  mkdir -p korean/맵
  printf 'seoul\n' >korean/맵/서울.map
  printf 'notes\n' >korean/한글.txt
  expect_status 0 create korean.cvf
  expect_status 0 add korean.cvf korean/.
  # In the archive: code page 949 (서울 is C0 AF BF EF, 맵 B8 CA), no UTF-8.
  python3 - korean.cvf <<'PY2' || fail "korean.cvf does not hold the names in code page 949"
import sys
data = open(sys.argv[1], "rb").read()
for name in ("맵", "서울.map", "한글.txt"):
    assert name.encode("cp949") + b"\0" in data, name
    assert name.encode("utf-8") not in data, name
PY2
  expect_status 0 ls -R korean.cvf
  printf '%s\n' 맵/ 맵/서울.map 한글.txt | sort >want.txt
  sort out.txt | diff want.txt - >/dev/null || fail "ls -R shows the names otherwise: $(cat out.txt)"
  expect_status 0 cat korean.cvf 맵/서울.map
  [ "$(cat out.txt)" = seoul ] || fail "cat of 맵/서울.map: $(cat out.txt)"
  expect_status 0 extract -C korean-out korean.cvf
  diff -r korean korean-out >/dev/null || fail "the Korean tree comes out otherwise: $(ls -R korean-out)"
  # In code page 1252 the same bytes are other names; ls shows what they are there.
  expect_status 0 ls --codepage=1252 korean.cvf
  grep -q '^¸Ê/$' out.txt || fail "ls --codepage=1252: $(cat out.txt)"
  # A name code page 949 cannot spell is refused before anything is written.
  mkdir -p unspellable && printf 'x' >unspellable/ok.txt && printf 'y' >unspellable/smile😀.txt
  cp korean.cvf korean-before.cvf
  expect_status 8 add korean.cvf unspellable
  grep -q 'smile😀.txt.*code page 949' err.txt || fail "the unspellable name is not named: $(cat err.txt)"
  cmp -s korean.cvf korean-before.cvf || fail "a refused add changed the archive"
  expect_status 8 ls korean.cvf 😀
  expect_status 2 ls --codepage 0 korean.cvf
  expect_status 0 create utf8.cvf
  expect_status 0 add --codepage 65001 utf8.cvf unspellable
  expect_status 0 ls -R --codepage 65001 utf8.cvf
  grep -q 'unspellable/smile😀.txt' out.txt || fail "code page 65001 keeps UTF-8: $(cat out.txt)"
fi

# ---- read-only work opens read-only -------------------------------------------------
# Every command that only reads, on an archive this user cannot write: as
# another user, on a read-only mount, or (not root) behind mode 0444. Natively:
# under Wine the prefix belongs to this user.
if [ ${#runner[@]} -eq 0 ]; then
  mkdir -p shared/out && cp main.cvf shared/game.cvf && chmod 444 shared/game.cvf
  chmod 755 "$work" shared && chmod 777 shared/out
  cp "$tool" shared/cvftool && chmod 755 shared/cvftool
  ways=()
  if [ "$(id -u)" -ne 0 ]; then
    ways+=(mode)
  else
    setpriv --reuid=65534 --regid=65534 --clear-groups test -r shared/game.cvf 2>/dev/null && ways+=(user)
    unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"' _ "$work/shared/game.cvf" 2>/dev/null \
      && ways+=(mount)
  fi
  [ ${#ways[@]} -gt 0 ] || echo "note: no way to make an archive unwritable here; read-only opens not tried" >&2
  reader() {  # reader WAY COMMAND...: shared/cvftool COMMAND on the unwritable archive
    local way=$1; shift
    case $way in
      mode) shared/cvftool "$@" ;;
      user) setpriv --reuid=65534 --regid=65534 --clear-groups shared/cvftool "$@" ;;
      mount) unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' \
               _ "$work/shared/game.cvf" shared/cvftool "$@" ;;
    esac >out.txt 2>err.txt
  }
  for way in "${ways[@]}"; do
    rm -rf shared/out/*
    for command in "ls -R shared/game.cvf" "verify shared/game.cvf" "verify -m shared/game.cvf" \
                   "cat shared/game.cvf UpdaterMsg.dat" "extract -C shared/out shared/game.cvf" \
                   "rebuild shared/game.cvf shared/out/copy.cvf"; do
      reader "$way" $command || fail "cvftool $command on an archive this user ($way) cannot write: $(cat err.txt)"
    done
    cmp -s shared/out/UpdaterMsg.dat merged/UpdaterMsg.dat || fail "extract from an unwritable archive ($way)"
    reader "$way" add shared/game.cvf tree/empty
    [ $? -eq 3 ] && grep -q 'cannot be opened for update' err.txt || fail "add to an unwritable archive ($way): $(cat err.txt)"
    cmp -s main.cvf shared/game.cvf || fail "an unwritable archive changed ($way)"
  done
fi

# ---- merge says what went into what, and refuses the wrong order -------------------
cp main.cvf game.cvf
mkdir -p p3/maps && printf 'a' >p3/a.txt && printf 'b' >p3/maps/b.map
expect_status 0 create p3.cvf
expect_status 0 add p3.cvf p3/.
cp p3.cvf p3-before.cvf
expect_status 9 merge game.cvf p3.cvf
grep -q 'game.cvf looks like a whole game archive.*swapped' err.txt || fail "a swapped merge: $(tr -d '\r' <err.txt)"
cmp -s p3.cvf p3-before.cvf || fail "a swapped merge changed the patch"
expect_status 0 merge p3.cvf game.cvf
grep -q '^merged 3 entries of p3.cvf into game.cvf (2 files, 1 directory)$' out.txt || fail "merge output: $(cat out.txt)"
# A patch that brings new text tables, merged into a game archive many times its size, goes in.
mkdir -p texts && cp tree/UpdaterMsg.dat texts/ && printf '21\tOptions\r\n' >texts/UpdaterOptionText.dat
expect_status 0 create texts.cvf
expect_status 0 add texts.cvf texts/.
expect_status 0 merge texts.cvf game.cvf
# A game archive into a small archive that has text tables: the size tells.
expect_status 9 merge game.cvf texts.cvf
grep -q 'small fraction of its size' err.txt || fail "a swapped merge by size: $(tr -d '\r' <err.txt)"
expect_status 0 merge --force game.cvf texts.cvf
expect_status 0 ls texts.cvf data
grep -q 'data/big.bin' out.txt || fail "merge --force did not merge: $(cat out.txt)"

# ---- progress on a terminal, nothing otherwise -------------------------------------
# Natively: under Wine the program's standard error is no terminal of its own.
if [ ${#runner[@]} -eq 0 ]; then
  on_terminal() { python3 "$here/../support/on_terminal.py" "$@"; }
  head -c 3000000 /dev/urandom >big.bin
  expect_status 0 create progress.cvf
  cp progress.cvf quiet.cvf
  for step in "add:adding" "verify:verifying" "optimize:optimizing"; do
    command=${step%%:*} what=${step#*:}
    case $command in add) args=(add progress.cvf big.bin) quiet=(add quiet.cvf big.bin) ;;
                     *) args=("$command" progress.cvf) quiet=("$command" quiet.cvf) ;; esac
    on_terminal terminal.txt "$tool" "${args[@]}" || fail "cvftool ${args[*]} on a terminal failed"
    grep -aq "cvftool: $what.* of .* (0 %)" terminal.txt || fail "$command shows no progress at its start: $(tr '\r' '\n' <terminal.txt | head -3)"
    grep -aq "cvftool: $what.* (100 %)" terminal.txt || fail "$command shows no progress at its end: $(tr '\r' '\n' <terminal.txt | head -3)"
    expect_status 0 "${quiet[@]}"
    grep -q "$what" err.txt && fail "$command writes progress into a file: $(cat err.txt)"
  done
  cp main.cvf progress-main.cvf
  on_terminal terminal.txt "$tool" merge p3.cvf progress-main.cvf || fail "merge on a terminal failed"
  grep -aq 'cvftool: merging p3.cvf into progress-main.cvf: .* (100 %)' terminal.txt || fail "merge shows no progress: $(tr '\r' '\n' <terminal.txt)"
  grep -aq '^merged 3 entries' <(tr '\r' '\n' <terminal.txt) || fail "the merge's summary is lost on a terminal: $(tr '\r' '\n' <terminal.txt)"
fi

# ---- command-line conventions -----------------------------------------------------
expect_status 0 --version
grep -Eq '^cvftool [0-9]+\.[0-9]+ \(build [^)]+\)$' out.txt || fail "--version: $(cat out.txt)"
for command in create ls cat add extract rm mkdir merge optimize rebuild verify; do
  expect_status 0 "$command" --help
  grep -q "^usage: cvftool $command" out.txt && grep -q '^example: cvftool' out.txt && grep -q '^exit codes:' out.txt \
    || fail "$command --help lacks its usage, an example or the exit codes: $(head -3 out.txt)"
  expect_status 0 help "$command"
done
# One table of exit codes, the same in the help and in the README.
expect_status 0 --help
sed -n '/^exit codes:/,$p' out.txt | sed -n 's/^  \([0-9]\)  /\1 /p' >help-codes.txt
sed -n 's/^| \([0-9]\) | \(.*\) |$/\1 \2/p' "$here/../../tools/cvftool/README.md" >readme-codes.txt
[ -s help-codes.txt ] && diff help-codes.txt readme-codes.txt >/dev/null \
  || fail "the exit codes of --help and README.md differ: $(diff help-codes.txt readme-codes.txt | head -5)"

# ---- exit codes -----------------------------------------------------------------
printf 'not an archive' >foreign.bin
expect_status 0 --help
grep -q 'exit codes' out.txt || fail "--help does not list the exit codes"
expect_status 2
expect_status 2 frobnicate main.cvf
expect_status 2 ls -z main.cvf
expect_status 2 add -L 12 main.cvf tree/empty
expect_status 2 merge patch.cvf
expect_status 3 ls missing.cvf
expect_status 3 verify foreign.bin
expect_status 4 rm main.cvf no/such/file
expect_status 4 extract -C x main.cvf nothing-here
expect_status 5 create main.cvf
grep -q 'exists already' err.txt || fail "create over a file: $(tr -d '\r' <err.txt)"
expect_status 5 add main.cvf no-such-file
grep -q 'no-such-file' err.txt || fail "no message names the missing file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "cvftool: all checks passed"
