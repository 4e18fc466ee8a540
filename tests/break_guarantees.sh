#!/usr/bin/env bash
# Breaks each guarantee the tests claim to show, one line of the code at a
# time, and checks that the test named for it then fails; the line is put back
# before the next. A mutation check kept with the tests, run by hand (it
# rebuilds a target for every break): not part of scripts/test.
#
#   tests/break_guarantees.sh [--host|--win32] [PATTERN]
#
# --host runs only the breaks of the native build (build/host), --win32 only
# those checked under Wine (build/win32; a display and the Wine prefix are
# started as scripts/test starts them). PATTERN picks the breaks whose label
# holds it. Both build trees must be configured (scripts/test does that).
# Ends with "N breaks caught, N missed"; exits non-zero when one was missed
# or no longer applies.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
all_args=("$@")
cd "$QUIV_ROOT"
# The Wine prefix's wineserver is started in a network of its own, as in scripts/test.
quiv_private_network "$0" ${all_args[@]+"${all_args[@]}"}

only=all pattern=
while [ $# -gt 0 ]; do
  case "$1" in
    --host) only=host ;;
    --win32) only=win32 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) pattern=$1 ;;
  esac
  shift
done

caught=0 missed=0 stale=0 wine_started=0
backup=$(mktemp)
current=

restore() { [ -n "$current" ] && cp "$backup" "$current"; current=; }
cleanup() { restore; rm -f "$backup"; [ $wine_started -eq 1 ] && { quiv_wine_stop; quiv_display_stop; }; }
trap cleanup EXIT
trap 'exit 130' INT TERM

log=build/break_guarantees.log
declare -A sound=()

# run_test BUILD TARGET FILTER: builds and runs it; its status.
run_test() {
  local build=$1 target=$2 filter=$3
  cmake --build "build/$build" --target "$target" >"$log" 2>&1 || return 2
  if [ "$build" = win32 ]; then
    if [ $wine_started -eq 0 ]; then
      QUIV_USE_XVFB=1 quiv_display_start && quiv_wine_start && wine_started=1
    fi
    (cd build/win32 && timeout 600 wine "./$target.exe" --gtest_filter="$filter") >>"$log" 2>&1
  else
    (cd build/host && timeout 600 "./$target" --gtest_filter="$filter") >>"$log" 2>&1
  fi
}

# break_line LABEL BUILD FILE OLD NEW TARGET FILTER: replaces the one
# occurrence of OLD in FILE with NEW, rebuilds TARGET in build/BUILD, runs it
# with the GoogleTest FILTER and expects it to fail (having seen it pass on
# the code as it is).
break_line() {
  local label=$1 build=$2 file=$3 old=$4 new=$5 target=$6 filter=$7
  [ "$only" = all ] || [ "$only" = "$build" ] || return 0
  [ -z "$pattern" ] || [[ "$label" == *"$pattern"* ]] || return 0
  if [ -z "${sound[$build $target $filter]:-}" ]; then
    if run_test "$build" "$target" "$filter"; then
      sound[$build $target $filter]=passes
    else
      sound[$build $target $filter]=fails
      echo "UNSOUND $target $filter fails on the code as it is; see $log"
    fi
  fi
  if [ "${sound[$build $target $filter]}" = fails ]; then
    stale=$((stale + 1))
    return 0
  fi
  cp "$file" "$backup"
  current=$file
  if ! OLD="$old" NEW="$new" python3 -c '
import os, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
old, new = os.environ["OLD"], os.environ["NEW"]
if text.count(old) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(old, new))' "$file"; then
    echo "STALE  $label: the line is no longer in $file"
    stale=$((stale + 1))
    restore
    return 0
  fi
  run_test "$build" "$target" "$filter"
  local status=$?
  if [ $status -eq 2 ]; then
    echo "CAUGHT $label (by the compiler)"
    caught=$((caught + 1))
  elif [ $status -ne 0 ]; then
    echo "CAUGHT $label ($target $filter)"
    caught=$((caught + 1))
  else
    echo "MISSED $label: $target $filter still passes"
    missed=$((missed + 1))
  fi
  restore
}

A=launcher/archive
S=launcher/core/LauncherSettings.cpp

# ---- the archive's changes in place ---------------------------------------------
break_line "a merge reported done stays done: the journal's deletion not flushed" host $A/ArchiveJournal.cpp \
  "        ended = files::SyncDirectoryOf(m_path);" "        ended = true;" \
  test_crash_powercut 'PowerCut.*'
break_line "a rollback is on the disk before its journal goes: its flush dropped" host $A/ArchiveJournal.cpp \
  "    return files::SyncData(archive, archivePath);" "    return true;" \
  test_crash_powercut 'PowerCut.*'
break_line "several batches roll back whole: the record index restarting per batch" host $A/ArchiveJournal.cpp \
  "RecordCheck(m_nonce, static_cast<std::uint32_t>(m_records.size() + i), record)" \
  "RecordCheck(m_nonce, static_cast<std::uint32_t>(i), record)" \
  test_archive 'ArchiveJournal.AJournalOfSeveralBatchesRollsBackWhole'
break_line "several batches roll back whole: a batch written over the earlier ones" host $A/ArchiveJournal.cpp \
  "kHeaderSize + m_records.size() * kRecordSize" "kHeaderSize + 0 * kRecordSize" \
  test_archive 'ArchiveJournal.AJournalOfSeveralBatchesRollsBackWhole'
break_line "recovery then a write leaves no dead space: the size not updated" host $A/ArchiveJournal.cpp \
  "        size = header.originalSize;" "        (void)header;" \
  test_archive 'ArchiveJournal.OpenRollsBack*'
break_line "a full disk keeps what was merged: the journal's growth writing nothing" host $A/ArchiveJournal.cpp \
  "        if (!files::WriteAt(m_fd, m_path, offset, zeros, sizeof zeros)) return false;" "        (void)zeros;" \
  test_archive 'ArchiveJournal.AFullDiskKeepsWhatWasMergedBeyondOneBlockOfTheJournal'

# ---- the patch check against the merge ------------------------------------------
break_line "the check refuses a directory name the merge cannot store" host $A/ArchivePatchCheck.cpp \
  "    if (!IsValidEntryName(record.name)) return Harm(path, DescribeFault(ArchiveFault::InvalidName));" "" \
  test_archive 'ArchivePatchCheck.RefusesWhatHarmsAndMergesTheRest'
break_line "the check counts a file's two journaled links" host $A/ArchivePatchCheck.cpp \
  "    m_links += 2;" "    m_links += 1;" \
  test_archive 'ArchivePatchCheck.GrowthIsRoomEnoughForALargeMergeAndItsJournal'
break_line "the check counts a directory's journaled link" host $A/ArchivePatchCheck.cpp \
  "    m_links += 1;" "" \
  test_archive 'ArchivePatchCheck.GrowthIsRoomEnoughForALargeMergeAndItsJournal'
break_line "the check's path-length limit" host $A/ArchivePatchCheck.cpp \
  "if (length > ResourceArchive::kMaxPathLength)" "if (length >= ResourceArchive::kMaxPathLength)" \
  test_archive 'ArchivePatchCheck.CheckAndMergeAgreeAtThePathLengthLimit'
break_line "the merge's path-length limit" host $A/ArchivePatch.cpp \
  "if (pathLength > kMaxPathLength)" "if (pathLength >= kMaxPathLength)" \
  test_archive 'ArchivePatchCheck.CheckAndMergeAgreeAtThePathLengthLimit'

# ---- verify and the heads of listings -------------------------------------------
for part in 'std::string(head.record.name) != "."' 'head.record.kind != kKindDirectory' \
            'head.record.firstChild != static_cast<std::uint32_t>(head.offset)' \
            'std::string(items[1].record.name) != ".."' 'items[1].record.kind != kKindDirectory' \
            'items[1].record.firstChild != static_cast<std::uint32_t>(parentHead)'; do
  break_line "verify reports a malformed head: ($part) left out" host $A/ArchiveVerify.cpp "$part" "false" \
    test_archive 'ArchiveVerify.ReportsEveryMalformedListingHead'
done
break_line "verify reports a listing of its head alone" host $A/ArchiveVerify.cpp \
  "if (items.size() < 2 || " "if (" \
  test_archive 'ArchiveVerify.ReportsEveryMalformedListingHead'

# ---- merging the same patch again -----------------------------------------------
break_line "a re-merge writes nothing: every file written again" host $A/ArchivePatch.cpp \
  "if (walk.mode == WalkMode::Merge && destination.HoldsCopyOf(record, stored, *this, dataOffset)) return true;" "" \
  test_archive 'ArchivePatch.*'
break_line "a file is kept only when byte for byte the same: the name's letters" host $A/ArchivePatch.cpp \
  "std::strcmp(live.name, record.name) != 0 || " "" \
  test_archive 'ArchivePatch.AMergeRewritesAFileThatDiffersInAnyByte'
break_line "a file is kept only when byte for byte the same: the unpacked size" host $A/ArchivePatch.cpp \
  "live.unpackedSize != record.unpackedSize ||" "" \
  test_archive 'ArchivePatch.AMergeRewritesAFileThatDiffersInAnyByte'
break_line "a file is kept only when byte for byte the same: the stored bytes" host $A/ArchivePatch.cpp \
  "    return SameBytes(file, dataOffset, source.file, sourceOffset, stored);" "    return true;" \
  test_archive 'ArchivePatch.AMergeRewritesAFileThatDiffersInAnyByte'

# ---- signed releases: nothing used or started unchecked ------------------------------
U=launcher/update/UpdateRun.cpp
break_line "a complete patch already on disk is checked before its merge" host $U \
  "return VerifyDownloaded(local, name, index) ? Transfer::Done() : Transfer::Failed();" "return Transfer::Done();" \
  test_update_run 'SignedRunTest.EveryForgeryIsRefused'
break_line "an unreadable or oversized release record is not 'never checked'" host $U \
  "if (!read && m_folder.Length(kReleaseRecordName) < 0) return RecordState::Missing;" \
  "if (!read) return RecordState::Missing;" test_update_run 'SignedRunTest.AFolderNeverCheckedStartsItsGameUnverified'

# ---- settings changed as a whole (Windows profile functions, under Wine) ----------
ST='SettingsTransaction.WholeAfterACommitUntouchedOtherwise'
break_line "settings: a transaction without a path taken as started" win32 $S \
  "        m_ok = false;
        return;" "        return;" test_launcher_settings "$ST"
break_line "settings: a leftover copy taken as the base" win32 $S \
  "m_copy.c_str(), FALSE))" "m_copy.c_str(), TRUE))" test_launcher_settings "$ST"
break_line "settings: a failed copy taken as no file" win32 $S \
  "const bool noFile = error == ERROR_FILE_NOT_FOUND;" "const bool noFile = error != 0;" test_launcher_settings "$ST"
break_line "settings: a copy left by a killed run kept when there is no file" win32 $S \
  "m_ok = noFile && (::DeleteFileA(m_copy.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND);" \
  "m_ok = noFile;" test_launcher_settings "$ST"
break_line "settings: no copy to remove taken as a failure" win32 $S \
  "m_ok = noFile && (::DeleteFileA(m_copy.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND);" \
  "m_ok = noFile && ::DeleteFileA(m_copy.c_str());" test_launcher_settings "$ST"
break_line "settings: a failed Set erased by the next" win32 $S \
  "    if (m_ok && !m_done) {" "    if (!m_done) {" test_launcher_settings "$ST"
break_line "settings: a Set after the end written" win32 $S \
  "    if (m_ok && !m_done) {" "    if (m_ok) {" test_launcher_settings "$ST"
break_line "settings: a Set after the end reported as taken" win32 $S \
  "    return m_ok && !m_done;" "    return m_ok;" test_launcher_settings "$ST"
break_line "settings: a commit after a failed Set" win32 $S \
  "    if (!m_ok || !FlushFileToDisk(" "    if (!FlushFileToDisk(" test_launcher_settings "$ST"
break_line "settings: a commit without the copy on the disk" win32 $S \
  "!FlushFileToDisk(m_copy.c_str()) || " "" test_launcher_settings "$ST"
break_line "settings: a committed transaction still open" win32 $S \
  "    m_done = true;
    ForgetCachedProfile(m_path.c_str());" "    ForgetCachedProfile(m_path.c_str());" test_launcher_settings "$ST"
break_line "settings: a dropped transaction's copy left" win32 $S \
  "    ::DeleteFileA(m_copy.c_str());
    if (m_lock.owns_lock())" "    if (m_lock.owns_lock())" test_launcher_settings "$ST"

# The targets built again from the code as it is.
for built in "${!sound[@]}"; do
  read -r build target _ <<<"$built"
  cmake --build "build/$build" --target "$target" >/dev/null 2>&1
done
echo "$caught breaks caught, $missed missed$([ $stale -gt 0 ] && echo ", $stale no longer apply or fail unbroken")"
[ $missed -eq 0 ] && [ $stale -eq 0 ]
