#!/usr/bin/env bash
# Kill sweep: every in-place change cvftool makes to an archive (merge,
# optimize, add, rm, mkdir) is killed at each of its write-type system calls in
# turn (strace's fault injection), and after every kill the archive must be
# whole: the next open (cvftool ls) recovers it, cvftool verify finds nothing,
# its live tree (ls -R -l and every extracted file) is exactly the old one or
# exactly the new one, and the same command run again completes and leaves the
# new tree.
#
#   sweep.sh [--full] [--jobs N] [--powercut PROGRAM] CVFTOOL
#
# The short sweep (the default, run by CTest) kills a 40-entry merge and small
# changes; --full uses a larger archive and patch with entries bigger than the
# write buffers, and also kills the recovery itself at each of its calls after
# every merge kill that left a journal. --powercut runs the power-cut
# simulation (test_crash_powercut) too, on the larger fixture with --full.
# With --full, where a mount namespace can be made (root), the merge also
# runs on a small tmpfs filled to leave less and less room. Prints one line
# per operation (points tried / archive intact / command finished) and exits
# non-zero when any point failed. QUIV_SWEEP_KEEP=1 keeps the work directory.
set -uo pipefail

full=0 jobs=4 powercut=
while [ $# -gt 1 ]; do
  case "$1" in
    --full) full=1 ;;
    --jobs) jobs=$2; shift ;;
    --powercut) powercut=$2; shift ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { echo "usage: sweep.sh [--full] [--jobs N] [--powercut PROGRAM] CVFTOOL" >&2; exit 2; }
given=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -z "$powercut" ] || powercut=$(cd "$(dirname "$powercut")" && pwd)/$(basename "$powercut")
command -v strace >/dev/null || { echo "sweep.sh: strace is not installed" >&2; exit 2; }
# LeakSanitizer stops the world through ptrace, which it cannot do under strace.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export LC_ALL=C

# Every system call that can change a file or a directory entry.
syscalls=(openat write writev pwrite64 pwritev pwritev2 ftruncate fsync fdatasync flock rename renameat renameat2
          unlink unlinkat close)
syscall_list=$(IFS=,; echo "${syscalls[*]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/quiv-crash.XXXXXX")
[ -n "${QUIV_SWEEP_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# A copy of its own, so that a build during the sweep does not change it.
tool=$work/cvftool
cp "$given" "$tool" || exit 2

# ---- Fixtures ------------------------------------------------------------------------
# A tree of small text files, binary files and one bigger than the write
# buffers (--full), all made reproducibly.
python3 - "$work" "$full" <<'PY'
import os, random, sys
work, full = sys.argv[1], sys.argv[2] == "1"
rnd = random.Random(11)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
def text(n):
    return bytes(rnd.choice(b"abcdefghij \n") for _ in range(n))
files = 12 if not full else 60
# The old archive: root files, three directories, one nested.
put(f"{work}/old/UpdaterMsg.dat", b"13\tReady\r\n0\tMissing game\r\n")
put(f"{work}/old/keep.txt", text(300))
for d in ("data", "maps", "maps/deep"):
    for i in range(files):
        put(f"{work}/old/{d}/f{i:02d}.bin", text(200 + 37 * i))
if full:
    put(f"{work}/old/data/big-old.bin", rnd.randbytes(600000))
# The patch: replaces half of each directory, adds as many, adds a directory
# with an empty one inside, and a file in the root.
put(f"{work}/patch/UpdaterMsg.dat", b"13\tUpdated\r\n0\tMissing game\r\n")
for d in ("data", "maps/deep"):
    for i in range(0, files, 2):
        put(f"{work}/patch/{d}/f{i:02d}.bin", text(150 + 11 * i))
    for i in range(files, files + files // 2):
        put(f"{work}/patch/{d}/f{i:02d}.bin", text(100 + 13 * i))
for i in range(files // 2):
    put(f"{work}/patch/newdir/n{i:02d}.txt", text(80 + i))
os.makedirs(f"{work}/patch/newdir/empty", exist_ok=True)
put(f"{work}/patch/root-new.txt", text(500))
if full:
    put(f"{work}/patch/data/big-new.bin", rnd.randbytes(900000))
    put(f"{work}/patch/data/big-old.bin", rnd.randbytes(400000))
# Files for add: some replace, some are new, one directory.
for i in range(0, 6):
    put(f"{work}/addtree/f{i:02d}.bin", text(90 + i))
put(f"{work}/addtree/sub/inner.txt", text(70))
if full:
    put(f"{work}/addtree/large.bin", rnd.randbytes(500000))
PY

cd "$work" || exit 1
"$tool" create old.cvf >/dev/null && "$tool" add old.cvf old/. >/dev/null || { echo "cannot build old.cvf" >&2; exit 1; }
"$tool" create patch.cvf >/dev/null && "$tool" add patch.cvf patch/. >/dev/null || { echo "cannot build patch.cvf" >&2; exit 1; }
cp old.cvf merged.cvf && "$tool" merge patch.cvf merged.cvf || { echo "cannot merge" >&2; exit 1; }

# Each operation: the archive it starts from, the command (run in the point's
# directory on main.cvf) and what a second run may exit with once the change
# is complete (rm finds nothing left to remove).
declare -A start command again_after_new
start[merge]=old.cvf     command[merge]="merge patch.cvf main.cvf"         again_after_new[merge]=0
start[optimize]=merged.cvf command[optimize]="optimize main.cvf"          again_after_new[optimize]=0
start[add]=old.cvf       command[add]="add -f -d data main.cvf addtree/." again_after_new[add]=0
start[rm]=merged.cvf     command[rm]="rm main.cvf data/f00.bin maps newdir/empty root-new.txt" again_after_new[rm]=4
start[mkdir]=old.cvf     command[mkdir]="mkdir main.cvf a/b/c data/made maps/deep/x" again_after_new[mkdir]=0
operations=(merge optimize add rm mkdir)

# The state of an archive: its listing with sizes, in listing order, and a
# digest of every extracted file; "unreadable" when either fails. With
# "sorted", the listing order does not count (a second merge moves the files
# it replaces to the end of their listings).
state_of() {  # state_of ARCHIVE SCRATCH [sorted]
  local archive=$1 scratch=$2 listing
  rm -rf "$scratch"
  listing=$("$tool" ls -R -l "$archive" 2>/dev/null) || { echo unreadable; return; }
  [ "${3:-}" = sorted ] && listing=$(sort <<<"$listing")
  "$tool" extract -C "$scratch" "$archive" >/dev/null 2>&1 || { echo unreadable; return; }
  { echo "$listing"; (cd "$scratch" && find . -type f -print0 | sort -z | xargs -0r sha256sum); } | sha256sum | cut -c1-16
  rm -rf "$scratch"
}

for op in "${operations[@]}"; do
  mkdir -p "ref-$op"
  cp "${start[$op]}" "ref-$op/main.cvf"
  cp patch.cvf "ref-$op/"
  cp -r addtree "ref-$op/"
  state_of "ref-$op/main.cvf" "ref-$op/x" >"ref-$op/old.state"
  sha256sum <"ref-$op/main.cvf" | cut -c1-16 >"ref-$op/old.bytes"
  mkdir -p "new-$op"
  cp -r "ref-$op/." "new-$op/"
  (cd "new-$op" && "$tool" ${command[$op]} >/dev/null) || { echo "$op does not complete" >&2; exit 1; }
  state_of "new-$op/main.cvf" "new-$op/x" >"ref-$op/new.state"
  state_of "new-$op/main.cvf" "new-$op/x" sorted >"ref-$op/new.sorted"
  sha256sum <"new-$op/main.cvf" | cut -c1-16 >"ref-$op/new.bytes"
  # Count each call once, on a copy.
  mkdir -p "count-$op"
  cp -r "ref-$op/." "count-$op/"
  (cd "count-$op" && strace -f -qq -o calls.log -e trace="$syscall_list" "$tool" ${command[$op]} >/dev/null 2>&1)
  for call in "${syscalls[@]}"; do
    n=$(grep -cE "^[0-9]+ +$call\(" "count-$op/calls.log")
    [ "$n" -gt 0 ] && echo "$n" >"ref-$op/count.$call"
  done
done

# One point: OP CALL K [RECOVERY-CALL RECOVERY-K]. Prints
#   OP CALL K killed recovered verified state bytes rerun
# where state and bytes are old, new or other.
point() {
  local op=$1 call=$2 k=$3 rcall=${4:-} rk=${5:-}
  local dir="$work/p-$op-$call-$k${rcall:+-$rcall-$rk}" ref="$work/ref-$op"
  mkdir -p "$dir" && cp -r "$ref/main.cvf" "$ref/patch.cvf" "$ref/addtree" "$dir/" && cd "$dir" || return
  local killed=0 recovered=0 verified=0 state=other bytes=other rerun=0
  strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$k" "$tool" ${command[$op]} \
    >/dev/null 2>&1
  [ $? -eq 137 ] && killed=1
  if [ -n "$rcall" ]; then
    # The recovery killed too: only a journal left behind makes it write.
    strace -f -qq -o /dev/null -e trace="$rcall" -e inject="$rcall:signal=KILL:when=$rk" "$tool" ls main.cvf \
      >/dev/null 2>&1
  fi
  "$tool" ls main.cvf >/dev/null 2>&1 && recovered=1
  "$tool" verify main.cvf >/dev/null 2>&1 && verified=1
  # Old or new by the bytes where they are the same; else by the live tree
  # (optimize changes the bytes only).
  local now
  now=$(sha256sum <main.cvf | cut -c1-16)
  [ "$now" = "$(cat "$ref/old.bytes")" ] && bytes=old
  [ "$now" = "$(cat "$ref/new.bytes")" ] && bytes=new
  now=$(state_of main.cvf x)
  if [ "$bytes" != other ]; then
    [ "$now" = "$(cat "$ref/$bytes.state")" ] && state=$bytes
  else
    [ "$now" = "$(cat "$ref/old.state")" ] && state=old
    [ "$now" = "$(cat "$ref/new.state")" ] && state=new
  fi
  local want=0
  [ "$state" = new ] && want=${again_after_new[$op]}
  "$tool" ${command[$op]} >/dev/null 2>&1
  [ $? -eq "$want" ] && [ "$(state_of main.cvf x sorted)" = "$(cat "$ref/new.sorted")" ] && rerun=1
  echo "$op $call $k${rcall:+ $rcall:$rk} killed=$killed recovered=$recovered verified=$verified state=$state bytes=$bytes rerun=$rerun"
  cd "$work" && rm -rf "$dir"
}

# The points: every call of every kind, 1 to its count.
: >points.txt
for op in "${operations[@]}"; do
  for f in "ref-$op"/count.*; do
    [ -e "$f" ] || continue
    call=${f##*.}
    for k in $(seq 1 "$(cat "$f")"); do echo "$op $call $k" >>points.txt; done
  done
done

export -f point state_of
export tool work full
# Associative arrays do not pass to child shells: hand over the commands.
export QUIV_CMD_merge="${command[merge]}" QUIV_CMD_optimize="${command[optimize]}" QUIV_CMD_add="${command[add]}" \
  QUIV_CMD_rm="${command[rm]}" QUIV_CMD_mkdir="${command[mkdir]}"
run_points() {  # run_points FILE
  xargs -P "$jobs" -L 1 bash -c '
    declare -A command again_after_new
    command[merge]=$QUIV_CMD_merge command[optimize]=$QUIV_CMD_optimize command[add]=$QUIV_CMD_add
    command[rm]=$QUIV_CMD_rm command[mkdir]=$QUIV_CMD_mkdir
    again_after_new=([merge]=0 [optimize]=0 [add]=0 [rm]=4 [mkdir]=0)
    point "$@"' _ <"$1" 2>>"$work/sweep-errors.log"
}
run_points points.txt >results.txt

# The calls a recovery makes after a merge killed at CALL K, as recovery
# points; none when the kill left no journal.
recovery_points() {  # recovery_points CALL K
  local call=$1 k=$2 dir="$work/rec-$1-$2" rcall n
  mkdir -p "$dir" && cp "$work/ref-merge/main.cvf" "$work/patch.cvf" "$dir/" && cd "$dir" || return
  { strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$k" \
      "$tool" merge patch.cvf main.cvf >/dev/null 2>&1; } 2>/dev/null
  if [ -e main.cvf.journal ]; then
    strace -f -qq -o calls.log -e trace="$syscall_list" "$tool" ls main.cvf >/dev/null 2>&1
    for rcall in "${syscalls[@]}"; do
      n=$(grep -cE "^[0-9]+ +$rcall\(" calls.log)
      for rk in $(seq 1 "$n"); do echo "merge $call $k $rcall $rk"; done
    done
  fi
  cd "$work" && rm -rf "$dir"
}

if [ $full -eq 1 ]; then
  # Kills inside the recovery: after every merge kill that left a journal,
  # the recovering open is killed at each of its own calls, then opened again.
  export -f recovery_points
  export syscall_list
  export QUIV_SYSCALLS="${syscalls[*]}"
  grep '^merge ' points.txt | cut -d' ' -f2,3 |
    xargs -P "$jobs" -L 1 bash -c 'read -r -a syscalls <<<"$QUIV_SYSCALLS"; recovery_points "$@"' _ \
      >recovery-points.txt 2>>"$work/sweep-errors.log"
  run_points recovery-points.txt >recovery-results.txt
fi

# ---- A full disk ---------------------------------------------------------------------
# The merge on a small file system of its own (tmpfs in a private mount
# namespace) with less and less room left: it either completes or fails with
# the archive sound, every file the old one or the new one (the files merged
# before the failure), no journal left, and it completes once there is room.
disk_full() {
  local disk=$work/disk room step limit rc
  mkdir -p "$disk" "$work/x-old" "$work/x-new"
  "$tool" extract -C "$work/x-old" old.cvf >/dev/null && "$tool" extract -C "$work/x-new" merged.cvf >/dev/null || return 1
  limit=$(( $(stat -c %s merged.cvf) - $(stat -c %s old.cvf) + 96 * 1024 ))
  step=$(( limit / 90 ))
  mount -t tmpfs -o size=$(( $(stat -c %s merged.cvf) + $(stat -c %s patch.cvf) + 2 * limit )) tmpfs "$disk" || return 2
  for room in $(seq 0 "$step" "$limit"); do
    rm -rf "${disk:?}"/*
    cp old.cvf "$disk/main.cvf" && cp patch.cvf "$disk/"
    local avail
    avail=$(df -B1 --output=avail "$disk" | tail -1)
    [ "$avail" -gt "$room" ] && head -c $(( avail - room )) /dev/zero >"$disk/fill" 2>/dev/null
    (cd "$disk" && "$tool" merge patch.cvf main.cvf >/dev/null 2>&1)
    rc=$?
    local journal=0 recovered=0 verified=0 files=other rerun=0
    [ -e "$disk/main.cvf.journal" ] && journal=1
    rm -f "$disk/fill"
    (cd "$disk" && "$tool" ls main.cvf >/dev/null 2>&1) && recovered=1
    (cd "$disk" && "$tool" verify main.cvf >/dev/null 2>&1) && verified=1
    rm -rf "$work/x-now" && "$tool" extract -C "$work/x-now" "$disk/main.cvf" >/dev/null 2>&1 &&
      files=$(python3 - "$work/x-old" "$work/x-new" "$work/x-now" <<'PY'
import os, sys
def tree(root):
    out = {}
    for base, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            out[os.path.relpath(path, root)] = open(path, "rb").read()
    return out
old, new, now = (tree(p) for p in sys.argv[1:4])
merged = sum(1 for p in now if p in new and now[p] == new[p] and old.get(p) != new[p])
whole = set(old) <= set(now) and all(now[p] in (old.get(p), new.get(p)) for p in now)
print(f"merged:{merged}" if whole else "mixed")
PY
)
    (cd "$disk" && "$tool" merge patch.cvf main.cvf >/dev/null 2>&1) &&
      [ "$(state_of "$disk/main.cvf" "$work/x-again" sorted)" = "$(cat "$work/ref-merge/new.sorted")" ] && rerun=1
    echo "merge room $room exit=$rc journal=$journal recovered=$recovered verified=$verified files=$files rerun=$rerun"
  done
  umount "$disk"
}

if [ $full -eq 1 ]; then
  export -f disk_full
  if unshare -m true 2>/dev/null; then
    unshare -m bash -c disk_full >disk-results.txt 2>>"$work/sweep-errors.log"
  else
    echo "no mount namespace can be made here: the full-disk sweep is left out" >&2
  fi
fi

# ---- Report --------------------------------------------------------------------------
status=0
report() {  # report LABEL FILE
  local label=$1 file=$2 op
  for op in "${operations[@]}"; do
    grep -q "^$op " "$file" || continue
    awk -v op="$op" -v label="$label" '
      $1 == op {
        tried++
        for (i = 4; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        if (v["killed"] == 1) killed++
        intact = v["recovered"] == 1 && v["verified"] == 1 && (v["state"] == "old" || v["state"] == "new")
        if (intact) ok++
        if (intact && v["state"] == "old") old++
        if (intact && v["state"] == "new") new++
        if (v["bytes"] != "other") exact++
        if (v["rerun"] == 1) done++
      }
      END {
        printf "%-9s %-9s points %4d (killed %4d): intact %4d (old %4d, new %4d; byte for byte %4d), finished %4d\n",
               label, op, tried, killed, ok, old, new, exact, done
      }' "$file"
  done
  if grep -vE 'recovered=1 verified=1 state=(old|new) bytes=[a-z]+ rerun=1$' "$file" | grep -q .; then
    echo "failed points ($label):"
    grep -vE 'recovered=1 verified=1 state=(old|new) bytes=[a-z]+ rerun=1$' "$file" | head -20
    status=1
  fi
}
echo "calls counted per operation:"
for op in "${operations[@]}"; do
  printf '  %-9s' "$op"
  for f in "ref-$op"/count.*; do [ -e "$f" ] && printf ' %s %s' "${f##*.}" "$(cat "$f")"; done
  echo
done
report kill results.txt
[ $full -eq 1 ] && report recovery recovery-results.txt
if [ -s disk-results.txt ]; then
  awk '{
      tried++
      for (i = 4; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["exit"] == 0) done++
      if (v["exit"] == 6) failed++
      ok = (v["exit"] == 0 || v["exit"] == 6) && v["journal"] == 0 && v["recovered"] == 1 && v["verified"] == 1 &&
           v["files"] ~ /^merged:/
      if (ok) intact++
      if (v["rerun"] == 1) finished++
      if (ok) counts[v["files"]] = 1
    }
    END {
      n = 0; for (k in counts) n++
      printf "full disk merge     points %4d (merge done %d, failed cleanly %d): intact %4d (%d different numbers of files merged), finished %4d\n",
             tried, done, failed, intact, n, finished
    }' disk-results.txt
  if grep -vE 'exit=(0|6) journal=0 recovered=1 verified=1 files=merged:[0-9]+ rerun=1$' disk-results.txt | grep -q .; then
    echo "failed points (full disk):"
    grep -vE 'exit=(0|6) journal=0 recovered=1 verified=1 files=merged:[0-9]+ rerun=1$' disk-results.txt | head -20
    status=1
  fi
fi
if [ -n "$powercut" ]; then
  echo "power cuts (simulated from a recording of every file change):"
  QUIV_CRASH_FULL=$full "$powercut" >powercut.log 2>&1 || { status=1; grep -E 'Failure|FAILED' powercut.log | head; }
  grep -E 'file operations' powercut.log | sed 's/^/  /'
fi
exit $status
