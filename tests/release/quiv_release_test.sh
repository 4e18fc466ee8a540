#!/usr/bin/env bash
# quiv-release from the outside: keys are private and stay so, two builds
# into one directory publish two releases that the update server serves and
# that verify passes, every kind of damage makes verify fail, and a build that
# cannot be published changes nothing.
#
#   quiv_release_test.sh QUIV_RELEASE CVFTOOL QUIV_UPDATE_SERVER
set -uo pipefail

abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tool=$(abs "$1") cvftool=$(abs "$2") server=$(abs "$3")
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/quiv-release-test.XXXXXX")
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect_status CODE ARGS...: runs quiv-release, output in out.txt and err.txt.
expect_status() {
  local want=$1; shift
  "$tool" "$@" >out.txt 2>err.txt
  local got=$?
  [ "$got" -eq "$want" ] || fail "quiv-release $* exited $got, expected $want: $(head -5 err.txt)"
}
expect_error() {  # expect_error TEXT: err.txt says so
  grep -qF -- "$1" err.txt || fail "expected \"$1\" in: $(head -5 err.txt)"
}
tree_sum() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum) | sha256sum; }

# ---- keygen --------------------------------------------------------------------
(umask 000; "$tool" keygen key.pem >pub.txt 2>err.txt) || fail "keygen failed: $(cat err.txt)"
[ "$(stat -c %a key.pem)" = 600 ] || fail "a new key file has mode $(stat -c %a key.pem), not 600 (umask 000)"
public=$(cat pub.txt)
[[ $public =~ ^04[0-9a-f]{128}$ ]] || fail "keygen printed \"$public\", not one line of 130 hex digits"
[ "$(wc -l <pub.txt)" -eq 1 ] || fail "keygen printed more than one line"
grep -q PRIVATE pub.txt err.txt && fail "keygen printed the private key"
# libcrypto's own tool reads the key file and finds the same public key.
peer=$(openssl pkey -in key.pem -pubout -outform DER | tail -c 65 | od -An -v -tx1 | tr -d ' \n')
[ "$peer" = "$public" ] || fail "openssl sees public key $peer, keygen printed $public"
cp key.pem key.copy
expect_status 3 keygen key.pem
expect_error "exists"
cmp -s key.pem key.copy || fail "keygen wrote over an existing key file"
ln -s elsewhere.pem link.pem
expect_status 3 keygen link.pem
[ -e elsewhere.pem ] && fail "keygen wrote through a symbolic link"
expect_status 2 keygen
"$tool" keygen other.pem >other.txt 2>/dev/null || fail "second keygen failed"
other=$(cat other.txt)
# The public half beside the key, and again from the key file.
[ "$(cat key.pem.pub)" = "$public" ] || fail "key.pem.pub holds \"$(cat key.pem.pub)\", not the public key"
expect_status 0 pubkey key.pem
[ "$(cat out.txt)" = "$public" ] || fail "pubkey printed \"$(cat out.txt)\", not the public key"
cp -p key.pem open.pem && chmod 644 open.pem
expect_status 3 pubkey open.pem
expect_error "chmod 600"
rm -f open.pem

# ---- command-line conventions ---------------------------------------------------
expect_status 0 --version
grep -Eq '^quiv-release [0-9]+\.[0-9]+ \(build [^)]+\)$' out.txt || fail "--version: $(cat out.txt)"
for command in keygen pubkey build verify; do
  expect_status 0 "$command" --help
  grep -q "^usage: quiv-release $command" out.txt && grep -q '^example: quiv-release' out.txt && grep -q '^exit codes:' out.txt \
    || fail "$command --help lacks its usage, an example or the exit codes: $(head -3 out.txt)"
  expect_status 0 help "$command"
done
grep -q -- '--from OLD' <("$tool" build --help) || fail "build --help does not explain --from"
expect_status 2 build --key key.pem --frobnicate 1
expect_error "unknown option --frobnicate"
expect_status 2 build --key=key.pem --key=other.pem
expect_error "--key is given twice"
expect_status 2 frobnicate
# One table of exit codes, the same in the help and in the README.
expect_status 0 --help
sed -n '/^exit codes:/,$p' out.txt | sed -n 's/^  \([0-9]\)  /\1 /p' >help-codes.txt
sed -n 's/^| \([0-9]\) | \(.*\) |$/\1 \2/p' "$here/../../tools/quiv-release/README.md" >readme-codes.txt
[ -s help-codes.txt ] && diff help-codes.txt readme-codes.txt >/dev/null \
  || fail "the exit codes of --help and README.md differ: $(diff help-codes.txt readme-codes.txt | head -5)"

# ---- three release trees -------------------------------------------------------
python3 - <<'PY'
import os, random
random.seed(12)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
rand = lambda n: bytes(random.getrandbits(8) for _ in range(n))
base = {
    "_____Brask.exe": b"MZ game 345" + rand(3000),
    "QuivUpdater.exe": b"MZ launcher",
    "VeltoBrask.dat": rand(4000),
    "main.cvf/UpdaterMsg.dat": b"// texts\r\n13\tReady\r\n",
    "main.cvf/maps/plains.map": b"old plains\n",
    "main.cvf/data/notice.txt": b"Welcome.\n",
    "docs/readme.txt": b"read me\n",
}
r346 = dict(base)
r346["main.cvf/maps/highlands.map"] = rand(200000)
r346["main.cvf/data/notice.txt"] = b"Season two begins!\n"
r346["main.cvf/data/empty.txt"] = b""
r346["VeltoBrask.dat"] = rand(5000)
r347 = dict(r346)
r347["main.cvf/maps/plains.map"] = b"plains, reworked\n"
r347["main.cvf/maps/desert.map"] = rand(300000)
r347["_____Brask.exe"] = b"MZ game 347" + rand(3000)
r347["VeltoBrask.dat"] = rand(6000)
r347["docs/notes\\347.txt".replace("\\", "/")] = b"what is new\n"
for name, files in (("r345", base), ("r346", r346), ("r347", r347)):
    for path, data in files.items():
        put(os.path.join(name, path), data)
os.makedirs("r346/main.cvf/sounds", exist_ok=True)
os.makedirs("r347/main.cvf/sounds", exist_ok=True)
PY
cp -r r347 r348

# ---- a key others can read is refused, and nothing is written ------------------
for mode in 640 604 660; do
  cp -p key.pem open.pem && chmod "$mode" open.pem
  expect_status 3 build --key open.pem --version 346 --from r345 --to r346 --out dist --http-host 127.0.0.1 --http-port 8080
  expect_error "open to others (mode 0$mode)"
  rm -f open.pem
done
[ -e dist ] && fail "a refused key left $(ls -R dist)"

# ---- two builds into one directory ---------------------------------------------
expect_status 3 build --key key.pem --version 346 --from r345 --to r346 --out dist
expect_error "give --http-host"
expect_status 0 build --key key.pem --version 346 --from r345 --to r346 --out dist --http-host 127.0.0.1 --http-port 8080
for f in patch0346.cvf VeltoBrask.dat release-346.manifest; do
  [ -f "dist/update/$f" ] || fail "release 346 has no update/$f"
done
[ -e dist/update/new_____brask.exe ] && fail "release 346 ships a game executable it did not change"
"$cvftool" ls -R dist/update/patch0346.cvf | sort >got.txt
printf '%s\n' data/ data/empty.txt data/notice.txt maps/ maps/highlands.map sounds/ | sort >want.txt
diff want.txt got.txt >/dev/null || fail "patch0346.cvf holds other than the new and changed: $(diff want.txt got.txt)"
"$cvftool" extract -C x346 dist/update/patch0346.cvf >/dev/null 2>&1
cmp -s x346/maps/highlands.map r346/main.cvf/maps/highlands.map || fail "patch0346.cvf does not hold highlands.map as it is"
cmp -s dist/update/VeltoBrask.dat r346/VeltoBrask.dat || fail "update/VeltoBrask.dat is not release 346's"
grep -q 'built on OLD as the base install, tree sha256 [0-9a-f]\{64\}' out.txt || fail "the base install's digest is not shown: $(cat out.txt)"

# The manifest signs the digest of the whole tree 346 leaves, as
# docs/release-manifest.md defines it; computed here independently.
tree_digest() {  # tree_digest ROOT [CODEPAGE]: the listing's SHA-256, and the listing into listing.txt
  python3 - "$@" <<'PY2'
import hashlib, os, sys
root, codepage = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "cp949"
lines = []
for top, dirs, files in os.walk(root):
    for name in dirs + files:
        full = os.path.join(top, name)
        rel = os.path.relpath(full, root)
        path = "/".join(part.encode(codepage).decode("latin-1") for part in rel.split(os.sep))
        path = bytes(path, "latin-1").translate(bytes.maketrans(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ", b"abcdefghijklmnopqrstuvwxyz"))
        if os.path.isdir(full):
            lines.append((path, b"d " + path + b"\n"))
        else:
            data = open(full, "rb").read()
            lines.append((path, b"f %d %s %s\n" % (len(data), hashlib.sha256(data).hexdigest().encode(), path)))
listing = b"quiv-release-tree 1\n" + b"".join(line for _, line in sorted(lines))
open("listing.txt", "wb").write(listing)
print(hashlib.sha256(listing).hexdigest())
PY2
}
digest346=$(tree_digest r346)
sed -n 4p dist/update/release-346.manifest | grep -qx "tree $digest346" \
  || fail "manifest 346's fourth line is not \"tree $digest346\": $(sed -n 3,4p dist/update/release-346.manifest)"
cmp -s listing.txt dist/trees/release-346.tree || fail "trees/release-346.tree is not the listing: $(diff listing.txt dist/trees/release-346.tree | head -3)"

expect_status 0 build --key=key.pem --version=347 --from=r346 --to r347 --out=dist
cp dist/update/latest-release.statement statement347
grep -qx "tree $(tree_digest r347)" dist/update/release-347.manifest || fail "manifest 347 does not sign r347's tree"
cmp -s dist/update/new_____brask.exe r347/_____Brask.exe || fail "release 347's game executable is not served as new_____brask.exe"
cmp -s dist/update/docs/notes/347.txt r347/docs/notes/347.txt || fail "docs/notes/347.txt is not served under its name"
"$cvftool" ls -R dist/update/patch0347.cvf | sort >got.txt
printf '%s\n' maps/ maps/desert.map maps/plains.map | sort >want.txt
diff want.txt got.txt >/dev/null || fail "patch0347.cvf: $(diff want.txt got.txt)"
grep -q 'replaces VeltoBrask.dat of release 346' out.txt || fail "build did not say that VeltoBrask.dat of 346 is replaced: $(cat out.txt)"

# The update server reads releases.txt and offers both releases, the data file
# only where it now lies.
"$server" --manifest dist/releases.txt --check >check.txt 2>err.txt || fail "quiv-update-server refuses releases.txt: $(cat err.txt)"
cat >want.txt <<EOF
offers version 347, http host 127.0.0.1, port value 8080
release 346
patch0346.cvf $(stat -c %s dist/update/patch0346.cvf)
release 347
patch0347.cvf $(stat -c %s dist/update/patch0347.cvf)
docs\\notes\\347.txt 12
VeltoBrask.dat 6000
new_____brask.exe $(stat -c %s r347/_____Brask.exe)
EOF
sed 's/^ *//; s/  */ /g' check.txt | diff want.txt - >/dev/null || fail "the update server lists: $(cat check.txt)"

# The manifest lists every file of both releases, and libcrypto's command-line
# tool accepts its signature over the bytes before the signature line.
manifest=dist/update/release-347.manifest
[ "$(grep -c '^file 346 ' "$manifest")" -eq 1 ] || fail "manifest 347 does not list release 346's remaining file: $(cat "$manifest")"
[ "$(grep -c '^file 347 ' "$manifest")" -eq 4 ] || fail "manifest 347 does not list release 347's four files"
grep -q "^game $(sha256sum r347/_____Brask.exe | cut -c1-64)\$" "$manifest" || fail "manifest 347 names another game executable"
# openssl_accepts FILE: libcrypto's command-line tool verifies FILE's
# signature line over the bytes before it with the public key.
openssl_accepts() {
  head -n -1 "$1" >body.txt
  python3 - "$1" "$public" <<'PY'
import sys
line = open(sys.argv[1], "rb").read().split(b"\n")[-2]
raw = bytes.fromhex(line.split(b" ")[1].decode())
def integer(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80: b = b"\0" + b
    return b"\x02" + bytes([len(b)]) + b
body = integer(raw[:32]) + integer(raw[32:])
open("sig.der", "wb").write(b"\x30" + bytes([len(body)]) + body)
spki = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200" + sys.argv[2])
open("pub.der", "wb").write(spki)
PY
  openssl dgst -sha256 -verify pub.der -keyform DER -signature sig.der body.txt >/dev/null 2>&1
}
openssl_accepts "$manifest" || fail "openssl does not accept manifest 347's signature"

# ---- verify: passes as built, fails on every kind of damage ------------------
expect_status 0 verify --public-key "$public" dist 347
grep -q 'verified' out.txt || fail "verify said: $(cat out.txt)"
expect_status 0 verify --public-key=key.pem.pub dist 347
expect_status 2 verify --public-key key.pem dist 347
expect_error "a private key file"
expect_status 2 verify --public-key no-such.pub dist 347
expect_error "neither the public key"
expect_status 4 verify --public-key "$public" no-such-dir 347
expect_error "no such directory"
expect_status 1 verify --public-key "$other" dist 347
expect_error "does not match the publisher's key"
expect_status 2 verify --public-key "04$(printf '%0128d' 0)" dist 347
expect_error "not a point of P-256"
expect_status 1 verify --public-key "$public" dist 348
expect_status 2 verify dist 347

damage() {  # damage WHAT FILE COMMAND EXPECTED [N]: breaks FILE, verify of release N (347) must fail saying EXPECTED
  local what=$1 file=$2 command=$3 expected=$4 release=${5:-347}
  cp -p "$file" saved
  eval "$command"
  expect_status 1 verify --public-key "$public" dist "$release"
  grep -qF -- "$expected" err.txt || fail "$what: verify did not say \"$expected\": $(head -3 err.txt)"
  cp -p saved "$file"
}
flip() {  # flip FILE OFFSET
  python3 -c "import sys; p, o = sys.argv[1], int(sys.argv[2]); b = bytearray(open(p, 'rb').read()); b[o] ^= 1; open(p, 'wb').write(b)" "$1" "$2"
}
damage "patch with one flipped byte" dist/update/patch0347.cvf "flip dist/update/patch0347.cvf 400" \
  "update/patch0347.cvf: SHA-256 differs from the signed release"
damage "patch swapped with another release's" dist/update/patch0347.cvf "cp dist/update/patch0346.cvf dist/update/patch0347.cvf" \
  "update/patch0347.cvf: $(stat -c %s dist/update/patch0346.cvf) bytes, the signed release has $(stat -c %s dist/update/patch0347.cvf)"
damage "game executable replaced" dist/update/new_____brask.exe "flip dist/update/new_____brask.exe 0" \
  "update/new_____brask.exe: SHA-256 differs"
damage "manifest with one flipped byte" "$manifest" "sed -i 's/^version 347\$/version 348/' $manifest" \
  "does not match the publisher's key"
damage "truncated signature" "$manifest" "truncate -s -20 $manifest" "does not end with a line feed"
damage "manifest of the older release in its place" "$manifest" "cp dist/update/release-346.manifest $manifest" \
  "signed for release 346, not 347"
damage "releases.txt lists a file less" dist/releases.txt "sed -i '/docs/d' dist/releases.txt" \
  "a launcher at version 346 would refuse the update: entry 1 is \"VeltoBrask.dat\", the signed release has \"docs\\notes\\347.txt\""
damage "releases.txt lists an extra file" dist/releases.txt "cp r347/docs/readme.txt dist/update/extra.txt; echo '  file extra.txt' >>dist/releases.txt" \
  "a launcher at version 346 would refuse the update: entry 4 \"extra.txt\" is not in the signed release"
rm dist/update/extra.txt
damage "a listed file missing" dist/update/VeltoBrask.dat "rm dist/update/VeltoBrask.dat; touch dist/update/VeltoBrask.dat" \
  "update/VeltoBrask.dat: 0 bytes"
expect_status 0 verify --public-key "$public" dist 347

# ---- builds that cannot be published change nothing ----------------------------
before=$(tree_sum dist)
refuse() {  # refuse WHAT EXPECTED BUILD-ARGS...
  local what=$1 expected=$2; shift 2
  expect_status 3 build --key "${key_file:-key.pem}" "$@" --out dist
  grep -qF -- "$expected" err.txt || fail "$what: build did not say \"$expected\": $(head -3 err.txt)"
  [ "$(tree_sum dist)" = "$before" ] || fail "$what: a refused build changed dist"
}
refuse "same version again" "must have a higher number than 347" --version 347 --from r346 --to r347
refuse "older version" "must have a higher number than 347" --version 300 --from r346 --to r347
refuse "an older OLD" "OLD is not release 347 as published: _____brask.exe differs in OLD from release 347" \
  --version 348 --from r346 --to r348
# A working copy that already holds 348's new map, given as OLD.
cp -r r348 r348-wip && printf 'new map\n' >r348-wip/main.cvf/maps/new.map
refuse "OLD holds the new release's file" \
  "OLD is not release 347 as published: main.cvf/maps/new.map is in OLD but not in release 347" \
  --version 348 --from r348-wip --to r348-wip
rm -rf r348-wip
cp -r r347 r347-short && rm r347-short/docs/notes/347.txt
refuse "OLD lacks a file of the release" "docs/notes/347.txt is in release 347 but not in OLD" \
  --version 348 --from r347-short --to r348
rm -rf r347-short
# Without the listing the digest still decides; the message says what is missing.
mv dist/trees/release-347.tree listing-347.keep
expect_status 3 build --key key.pem --version 348 --from r346 --to r348 --out dist
expect_error "dist/trees/release-347.tree, which would name the first file that differs, is missing"
mv listing-347.keep dist/trees/release-347.tree
key_file=other.pem refuse "other key" "does not check out with this key" --version 348 --from r347 --to r348
# A published file damaged: the next build names it, and does not blame the key.
flip dist/update/patch0347.cvf 400
expect_status 3 build --key key.pem --version 348 --from r347 --to r348 --out dist
expect_error "update/patch0347.cvf: SHA-256 differs from the signed release"
expect_error "is signed with this key but does not check out as published"
grep -q "does not check out with this key" err.txt && fail "a damaged file is blamed on the key: $(cat err.txt)"
flip dist/update/patch0347.cvf 400
[ "$(tree_sum dist)" = "$before" ] || fail "a refused build against a damaged release changed dist"
rm r348/docs/readme.txt
refuse "a file removed" "\"docs/readme.txt\" is in OLD but not in NEW" --version 348 --from r347 --to r348
cp r347/docs/readme.txt r348/docs/readme.txt
rm r348/main.cvf/maps/desert.map
refuse "an archive file removed" "\"main.cvf/maps/desert.map\" is in OLD but not in NEW" --version 348 --from r347 --to r348
cp r347/main.cvf/maps/desert.map r348/main.cvf/maps/
bad_name() {  # bad_name PATH CONTENT EXPECTED
  mkdir -p "r348/$(dirname "$1")"
  printf '%s' "$2" >"r348/$1"
  refuse "NEW holds $1" "$3" --version 348 --from r347 --to r348
  rm -f "r348/$1"
  [ "$(dirname "$1")" = . ] || rmdir "r348/$(dirname "$1")" 2>/dev/null
}
bad_name "extra.cvf" "x" "the launcher would take it for a patch archive"
bad_name "my notes.txt" "x" "a space or # in the name"
bad_name "hash#tag.txt" "x" "a space or # in the name"
bad_name "empty.bin" "" "a listed entry of size 0 is a version marker"
bad_name "sub/_____brask.exe" "x" "would move it over the game executable"
bad_name "old/VeltoBrask.dat" "x" "move it over the game's data file"
bad_name "release-999.manifest" "x" "take the place of a release manifest"
bad_name "Latest-Release.statement" "x" "the statement of the latest release"
bad_name "trailing." "x" "refused by the launcher"
bad_name "aux.txt" "x" "device name"
bad_name "$(printf 'd%.0s' $(seq 80))" "x" "longer than 79 bytes"
bad_name "Docs/ReadMe.TXT" "x" "differ only in case"
# Two syllables whose code page 949 bytes differ only in an ASCII letter's case (81 41, 81 61).
mkdir -p r348/docs/pair && printf 'x' >r348/docs/pair/갂.txt
bad_name "docs/pair/갵.txt" "y" "differ only in case"
rm -rf r348/docs/pair
bad_name "smile😀.txt" "x" "code page 949 (the launcher's, --codepage) cannot spell it"
bad_name "sub/VeltoBrask.ini" "x" "would take it for the settings file"
for own in main.cvf.journal/x.txt docs/x.txt.part sub/patch.resume QuivLauncher.log Optimized.sfs exception.log \
           VeltoBrask.release; do
  bad_name "$own" "x" "one of the launcher's own files"
done
printf 'MZ new launcher' >r348/QuivUpdater.exe
refuse "the launcher changed" "the launcher itself" --version 348 --from r347 --to r348
cp r347/QuivUpdater.exe r348/QuivUpdater.exe
refuse "another http host" "names http-host 127.0.0.1, not 10.0.0.1" --version 348 --from r347 --to r348 --http-host 10.0.0.1
refuse "another http port" "names http-port 8080, not 9999" --version 348 --from r347 --to r348 --http-port=9999
ln -s ../docs/readme.txt r348/main.cvf/link.txt
refuse "a symbolic link" "neither a file nor a directory" --version 348 --from r347 --to r348
rm r348/main.cvf/link.txt
rm r348/docs/readme.txt && mkdir r348/docs/readme.txt && printf 'x' >r348/docs/readme.txt/inner.txt
refuse "a file turned into a folder" "\"docs/readme.txt\" is a file in OLD and a directory in NEW" --version 348 --from r347 --to r348
rm -r r348/docs/readme.txt && cp r347/docs/readme.txt r348/docs/readme.txt
# releases.txt that does not say what this directory publishes.
broken_releases() {  # broken_releases WHAT EXPECTED SED-SCRIPT
  rm -rf dist-broken && cp -r dist dist-broken && sed -i "$3" dist-broken/releases.txt
  local was
  was=$(tree_sum dist-broken)
  expect_status 3 build --key key.pem --version 348 --from r347 --to r348 --out dist-broken
  grep -qF -- "$2" err.txt || fail "$1: build did not say \"$2\": $(head -3 err.txt)"
  [ "$(tree_sum dist-broken)" = "$was" ] || fail "$1: a refused build changed the directory"
}
cp -r dist dist-elsewhere
broken_releases "releases.txt serving another folder" "serves files from" 's|^files update$|files ../dist-elsewhere/update|'
rm -rf dist-elsewhere
# Also before the first release, where no published release is checked.
mkdir -p dist-fresh && printf 'http-host 127.0.0.1\nfiles ../elsewhere\n' >dist-fresh/releases.txt
expect_status 3 build --key key.pem --version 346 --from r345 --to r346 --out dist-fresh
expect_error "serves files from"
[ "$(ls dist-fresh)" = releases.txt ] || fail "a build refused for its releases.txt wrote $(ls dist-fresh)"
rm -rf dist-fresh
broken_releases "releases.txt offering another version" "offers version 346 while its last release is 347" '1i version 346'
rm -rf dist-broken

# ---- a release that changes nothing, and a build that was interrupted -----------
cp -r dist dist-copy
expect_status 0 build --key key.pem --version 348 --from r347 --to r348 --out dist-copy
grep -q '^marker 348 348$' dist-copy/update/release-348.manifest || fail "a release without changes has no marker"
expect_status 0 verify --public-key "$public" dist-copy 348
# An earlier attempt at 348 stopped after it had put its data file in place:
# building again succeeds, although that file no longer matches release 347.
head -c 7000 /dev/urandom >r348/VeltoBrask.dat
cp r348/VeltoBrask.dat dist/update/VeltoBrask.dat
expect_status 1 verify --public-key "$public" dist 347
expect_status 0 build --key key.pem --version 348 --from r347 --to r348 --out dist
expect_status 0 verify --public-key "$public" dist 348
"$server" --manifest dist/releases.txt --check >check.txt 2>&1 || fail "quiv-update-server refuses releases.txt after 348"
grep -q 'VeltoBrask.dat' <(sed -n '/^release 347/,/^release 348/p' check.txt) \
  && fail "release 347 still lists the data file that 348 replaced: $(cat check.txt)"

# ---- one signature per text: the low-s form only ---------------------------------
# s of every signature the tool wrote is at most n / 2, and the twin (r, n - s)
# of a manifest's signature, which libcrypto's own tool accepts, is refused.
low_s() {  # low_s FILE...: every signature line has s <= n / 2
  python3 - "$@" <<'PY'
import sys
half = 0x7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8
for path in sys.argv[1:]:
    line = open(path, "rb").read().split(b"\n")[-2]
    if int(line.split(b" ")[1][64:], 16) > half:
        sys.exit(f"{path}: s above n / 2")
PY
}
twin() {  # twin IN OUT: the same text with (r, n - s)
  python3 - "$1" "$2" <<'PY'
import sys
n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
data = open(sys.argv[1], "rb").read()
body, line = data[:data.rstrip(b"\n").rfind(b"\n") + 1], data.split(b"\n")[-2]
hexsig = line.split(b" ")[1].decode()
open(sys.argv[2], "wb").write(body + b"signature " + (hexsig[:64] + "%064x" % (n - int(hexsig[64:], 16))).encode() + b"\n")
PY
}
low_s dist/update/release-*.manifest dist/update/latest-release.statement dist-copy/update/release-*.manifest \
  || fail "a signature in the high-s form was written"
twin dist/update/release-348.manifest twin.manifest
openssl_accepts twin.manifest || fail "openssl does not accept the twin signature (the test makes it wrong)"
damage "the manifest's high-s twin" dist/update/release-348.manifest "cp twin.manifest dist/update/release-348.manifest" \
  "signature is not in its low-s form" 348

# ---- the statement of the latest release -------------------------------------
statement=dist/update/latest-release.statement
grep -q '^version 348$' "$statement" || fail "the statement does not name release 348: $(cat "$statement")"
grep -q "^manifest $(sha256sum dist/update/release-348.manifest | cut -c1-64)\$" "$statement" \
  || fail "the statement names another manifest digest"
expires=$(sed -n 's/^expires //p' "$statement")
want=$(date -u -d "@$(( $(date +%s) + 30 * 86400 ))" +%s)
got=$(date -u -d "$(echo "$expires" | tr 'TZ' '  ')" +%s)
[ $(( want - got )) -ge 0 ] && [ $(( want - got )) -lt 600 ] || fail "the statement expires $expires, not in 30 days"
expect_status 0 refresh --key key.pem --out dist --expires-days 400
grep -q "^expires $(date -u -d "@$(( $(date +%s) + 400 * 86400 ))" +%Y-%m-%d)T" "$statement" \
  || fail "refresh --expires-days 400: $(cat "$statement")"
grep -q 'signed again: release 348' out.txt || fail "refresh said: $(cat out.txt)"
expect_status 0 verify --public-key "$public" dist 348
cp "$statement" statement.saved
expect_status 0 refresh --key key.pem --out dist --expires-days 0
expect_status 1 verify --public-key "$public" dist 348
expect_error "latest-release.statement: expired on "
cp statement.saved "$statement"
damage "the statement of the release before" "$statement" "cp statement347 $statement" \
  "names release 347, not release 348, which releases.txt offers" 348
damage "a statement changed" "$statement" "sed -i 's/^version 348\$/version 349/' $statement" \
  "statement signature does not match the publisher's key" 348
damage "statement's high-s twin" "$statement" "twin statement.saved $statement" "statement signature is not in its low-s form" 348
damage "statement missing" "$statement" "rm $statement" "latest-release.statement: missing" 348
expect_status 3 refresh --key other.pem --out dist
expect_error "does not check out with this key"
cmp -s "$statement" statement.saved || fail "a refused refresh changed the statement"
expect_status 2 refresh --key key.pem --out dist --expires-days 3651
expect_status 2 refresh --key key.pem
expect_status 2 build --key key.pem --version 349 --from r347 --to r348 --out dist --expires-days -1

# ---- a change of keys across two releases --------------------------------------
"$tool" keygen next.pem >next.txt 2>/dev/null || fail "keygen next.pem failed"
next=$(cat next.txt)
rm -rf rot
expect_status 2 build --key key.pem --version 346 --from r345 --to r346 --out rot --http-host 127.0.0.1 --next-key "$public"
expect_error "--next-key is the key of key.pem"
expect_status 2 build --key key.pem --version 346 --from r345 --to r346 --out rot --http-host 127.0.0.1 \
  --next-key "04$(printf '%0128d' 0)"
expect_error "not a point of P-256"
expect_status 3 build --key next.pem --version 346 --from r345 --to r346 --out rot --http-host 127.0.0.1 --previous-key "$public"
expect_error "has no release yet"
[ -e rot ] && fail "a refused first build left rot behind"
# The next key as a file holding it, as keygen printed it.
expect_status 0 build --key key.pem --version 346 --from r345 --to r346 --out rot --http-host 127.0.0.1 --next-key next.txt
grep -qx "next-key $next" rot/update/release-346.manifest || fail "manifest 346 has no next-key line: $(head -4 rot/update/release-346.manifest)"
[ "$(sed -n 5p rot/update/release-346.manifest)" = "next-key $next" ] && sed -n 4p rot/update/release-346.manifest | grep -q '^tree ' \
  || fail "next-key is not right after the game and tree lines: $(sed -n 3,5p rot/update/release-346.manifest)"
grep -q "next key $next" out.txt || fail "build did not say it hands over: $(cat out.txt)"
expect_status 0 verify --public-key "$public" rot 346
before=$(tree_sum rot)
rotation_refused() {  # rotation_refused WHAT EXPECTED ARGS...
  local what=$1 expected=$2; shift 2
  expect_status 3 build --version 347 --from r346 --to r347 --out rot "$@"
  grep -qF -- "$expected" err.txt || fail "$what: build did not say \"$expected\": $(head -3 err.txt)"
  [ "$(tree_sum rot)" = "$before" ] || fail "$what: a refused build changed rot"
}
rotation_refused "the retired key" "hands over to the key $next" --key key.pem
rotation_refused "the next key alone" "give the public key that signed it with --previous-key" --key next.pem
rotation_refused "a wrong previous key" "does not check out with the key of --previous-key" --key next.pem --previous-key "$other"
"$tool" keygen third.pem >third.txt 2>/dev/null
rotation_refused "a key it does not hand over to" "hands over to the key $next" --key third.pem --previous-key "$public"
expect_status 0 build --key next.pem --previous-key "$public" --version 347 --from r346 --to r347 --out rot
grep -q '^next-key' rot/update/release-347.manifest && fail "release 347 repeats the next-key line"
expect_status 0 verify --public-key "$next" rot 347
expect_status 1 verify --public-key "$public" rot 347
expect_error "does not match the publisher's key"
expect_status 3 refresh --key key.pem --out rot
expect_status 0 refresh --key next.pem --out rot
expect_status 0 verify --public-key "$next" rot 347
cp -r r347 r348rot && printf 'b 348\n' >r348rot/docs/readme.txt
expect_status 3 build --key next.pem --previous-key "$public" --version 348 --from r347 --to r348rot --out rot
expect_error "does not check out with the key of --previous-key"
expect_status 0 build --key next.pem --version 348 --from r347 --to r348rot --out rot
expect_status 0 verify --public-key "$next" rot 348
# A release without a next key hands over to nobody.
before=$(tree_sum dist)
expect_status 3 build --key next.pem --previous-key "$public" --version 349 --from r348 --to r348 --out dist
expect_error "release 348 names no next key"
[ "$(tree_sum dist)" = "$before" ] || fail "a refused build changed dist"
# ---- names in the game's code page -------------------------------------------------
python3 - <<'PY2'
import os
def put(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    open(path, "wb").write(data)
for tree in ("k345", "k346"):
    put(f"{tree}/_____Brask.exe", b"MZ game")
    put(f"{tree}/main.cvf/UpdaterMsg.dat", b"13\tReady\r\n")
put("k346/한글.txt", "한글 notes\n".encode())
put("k346/main.cvf/맵/서울.map", b"seoul map\n")
PY2
expect_status 0 build --key key.pem --version 346 --from k345 --to k346 --out kdist --http-host 127.0.0.1
python3 - <<'PY2' || fail "the Korean names are not in code page 949 everywhere"
import os
hangul, seoul = "한글.txt".encode("cp949"), "서울.map".encode("cp949")
for path in ("kdist/releases.txt", "kdist/update/release-346.manifest"):
    data = open(path, "rb").read()
    assert hangul in data and "한글".encode() not in data, path
assert os.path.isfile(b"kdist/update/" + hangul)
patch = open("kdist/update/patch0346.cvf", "rb").read()
assert "맵".encode("cp949") + b"\0" in patch and seoul + b"\0" in patch and "서울".encode() not in patch
listing = open("kdist/trees/release-346.tree", "rb").read()
assert b"main.cvf/" + "맵".encode("cp949") + b"/" + seoul in listing
PY2
grep -qx "tree $(tree_digest k346)" kdist/update/release-346.manifest || fail "manifest of k346 does not sign its tree"
"$cvftool" ls -R kdist/update/patch0346.cvf | sort >got.txt
printf '%s\n' 맵/ 맵/서울.map | diff - got.txt >/dev/null || fail "the patch's names: $(cat got.txt)"
"$server" --manifest kdist/releases.txt --check >check.txt 2>err.txt || fail "the update server refuses kdist: $(cat err.txt)"
grep -q "$(printf '\xc7\xd1\xb1\xdb').txt *13" check.txt || fail "the update server lists: $(cat check.txt)"
expect_status 0 verify --public-key "$public" kdist 346
expect_status 3 build --key key.pem --version 346 --from k345 --to k346 --out kdist-1252 --http-host 127.0.0.1 --codepage 1252
expect_error "\"한글.txt\": code page 1252"
[ -e kdist-1252 ] && fail "a build refused for its names wrote $(ls -R kdist-1252)"
expect_status 2 build --key key.pem --version 346 --from k345 --to k346 --out kdist-x --codepage 0

# ---- progress on a terminal, nothing otherwise ----------------------------------------
on_terminal() { python3 "$here/../support/on_terminal.py" "$@"; }
rm -rf kdist2 && cp -r kdist kdist2 && cp -r k346 k347 && head -c 2000000 /dev/urandom >k347/main.cvf/big.bin
on_terminal terminal.txt "$tool" build --key key.pem --version 347 --from k346 --to k347 --out kdist2 \
  || fail "build on a terminal failed: $(tr '\r' '\n' <terminal.txt | tail -3)"
for what in "reading OLD" "reading NEW" "building patch0347.cvf" "checking release 346" "verifying release 347"; do
  grep -aq "quiv-release: $what: .* of .* (100 %)" terminal.txt || fail "build shows no progress \"$what\": $(tr '\r' '\n' <terminal.txt | head -5)"
done
grep -aq 'release 347 published' terminal.txt || fail "build's summary is lost on a terminal"
on_terminal terminal.txt "$tool" verify --public-key "$public" kdist2 347 || fail "verify on a terminal failed"
grep -aq "quiv-release: verifying release 347: .* of .* (100 %)" terminal.txt || fail "verify shows no progress: $(tr '\r' '\n' <terminal.txt)"
expect_status 0 verify --public-key "$public" kdist2 347
grep -q "verifying" err.txt && fail "verify writes progress into a file: $(cat err.txt)"
rm -rf kdist3 && cp -r kdist kdist3
expect_status 0 build --key key.pem --version 347 --from k346 --to k347 --out kdist3
[ -s err.txt ] && fail "build writes into a file: $(cat err.txt)"

echo "quiv-release test: $failures failure(s)"
[ "$failures" -eq 0 ]
