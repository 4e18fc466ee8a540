#!/usr/bin/env python3
"""The built launcher under Wine against peers that lie: an update server
that truncates, splits, floods and sends impossible counts and names
(hostile_update.py), and an HTTP server that sends wrong lengths, wrong
ranges, resets, errors, redirect loops, a byte every ten seconds or nothing
at all (hostile_http.py). One scenario per kind of attack; each runs the
launcher on a game folder as often as its attacks need, and checks after every
run that the window answered while the attack was under way, that Cancel (or
Escape) ended the launcher promptly, that nothing was written outside the
game folder, and that the game's files (main.cvf with its contents,
VeltoBrask.ini, _____Brask.exe) are as they were; it ends with a run against
the honest peers (the reference update server and nginx), which must
succeed.

The game folder, the box watcher, the fixture archives and the checks of a
finished update come from the end-to-end scenarios (tests/e2e). Results go
into a GoogleTest-style XML report, one case a scenario; the times the
launcher took to end after Cancel or Escape are printed ("timing:" lines).

  hostile_scenarios.py --win32 DIR --host DIR --report FILE [--only NAME...] [--keep]

Needs WINEPREFIX and DISPLAY (scripts/test provides both)."""
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE))

import update_scenarios as e2e  # noqa: E402
from update_scenarios import Failure, check, check_boxes, check_handoff, check_log_in_order  # noqa: E402
from hostile_http import Behaviour, HostileHttp, NeverAccepts, pattern  # noqa: E402
from hostile_update import HostileUpdateServer, file_list, file_lists, reply  # noqa: E402

# The launcher's end after the Cancel or Escape that closes it, counted from
# the moment the probe that sent it was done; Wine's own process teardown is in
# it. A launcher that waited for a transfer would take 100 s here.
EXIT_LIMIT_S = 3.0
# A Cancel during a transfer stops it (and the failure is shown) within this.
CANCEL_LIMIT_S = 2.0
# The log of one run stays small whatever the servers do.
LOG_LIMIT_BYTES = 32 * 1024
# A server that is down ends the run with the failure box within this: five
# tries and the waits between them.
DEAD_SERVER_LIMIT_S = 90.0
# Cancel during the wait before a try ends it within this.
WAIT_CANCEL_LIMIT_S = 1.0
# A response the launcher gives up on: the server sees its connection close
# within this, having sent little more than the socket buffers hold (its own
# send buffer is 64 KiB).
STOP_LIMIT_S = 1.0
STOP_BYTES_LIMIT = 1024 * 1024
SLOT14 = "slot14 update failed box"
SLOT8 = "slot8 file not found 100%"
SLOT11 = "slot11 server unreachable"

def note(text):
    print("timing: " + text, flush=True)


class Attack:
    """One game folder under attack: the end-to-end scenario (the folder, the
    box watcher, the launcher's runs) with lying servers around it."""

    def __init__(self, tools, work, name, keep):
        self.s = e2e.Scenario(tools, work, name, keep)
        self.probe = tools.win32 / "windowprobe.exe"
        e2e.check(self.probe.exists(), f"missing {self.probe}")
        self.http = None
        self.update = None
        self.never = None
        self.genuine = {}  # patch name -> bytes, as nginx serves them too

    # --- the folder and its patches -------------------------------------------
    def prepare(self):
        self.s.prepare_game(version=345)
        self.remember_game()

    def remember_game(self):
        s = self.s
        self.game_exe = e2e.file_ci(s.game, "_____Brask.exe").read_bytes()
        self.settings = s.settings()
        self.archive_texts = {name: s.tools.archive_text(s.game / "main.cvf", name) for name in ("data/a.txt", "b.txt")}

    def patch(self, name="patch0346.cvf", files=None):
        """A real patch, served by nginx in the honest runs and handed to the
        lying HTTP server as the body it lies about."""
        if files is None:
            files = {"data/a.txt": f"patched a by {name}\n", "big.bin": os.urandom(300000)}
        self.genuine[name] = self.s.serve_patch(name, files)
        return self.genuine[name]

    # --- servers ---------------------------------------------------------------
    def lying_http(self):
        if self.http is None:
            self.http = HostileHttp()
        self.http.clear_requests()
        return self.http

    def lying_update(self, script):
        if self.update is not None:
            self.update.stop()
        self.update = HostileUpdateServer(script)
        return self.update

    def stop_lies(self):
        for server in (self.update, self.http, self.never):
            if server is not None:
                server.stop()
        self.update = self.http = self.never = None

    @property
    def dir(self):
        return self.s.dir

    def finish(self, passed):
        self.stop_lies()
        self.s.finish(passed)

    # --- the window ------------------------------------------------------------
    def probe_window(self, word, *args):
        out = subprocess.run(["wine", str(self.probe), word, *args], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=30)
        return out.returncode, out.stdout.strip()

    def check_responsive(self, what):
        status, out = self.probe_window("ping", "2000")
        check(status == 0, f"the window did not answer while {what}: {out}")

    def wait_exit(self, since, what):
        try:
            self.s.launcher.wait(15)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher did not end after {what}")
        took = time.monotonic() - since
        note(f"{self.s.name}: ended {took:.2f} s after {what}")
        check(took < EXIT_LIMIT_S, f"the launcher took {took:.1f} s to end after {what}")

    def close_with_cancel(self):
        """Presses Cancel until the launcher says it closes (while a failure is
        being reported the download still counts as running), then times its
        end from that last press."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            status, out = self.probe_window("cancel")
            check(status == 0, f"no window to cancel: {out}")
            sent = time.monotonic()
            for _ in range(20):
                if "Cancel Launcher" in self.s.log_lines():
                    self.wait_exit(sent, "the Cancel that closes it")
                    return
                time.sleep(0.05)
        raise Failure("the launcher did not close on Cancel; log:\n" + self.s.log_text())

    def wait_for(self, predicate, what, timeout=30):
        self.s.wait_for(predicate, what, timeout)

    def wait_log(self, line, timeout=30):
        self.wait_for(lambda: any(l.startswith(line) for l in self.s.log_lines()), f"the log line {line!r}", timeout)

    def wait_box(self, text, timeout=30):
        self.wait_for(lambda: any(text in b for b in self.s.boxes_now()), f"the box {text!r}", timeout)

    # --- a run and the checks after it -------------------------------------------
    def outside(self):
        """What lies around the game folder: the scenario's directory, the Wine
        prefix's drive C and the root of drive Z: (the host's root)."""
        roots = [self.s.dir, Path(os.environ["WINEPREFIX"]) / "drive_c", Path("/")]
        seen = set()
        for root in roots:
            for entry in root.iterdir():
                if root == self.s.dir and entry.name.startswith("boxes"):
                    continue
                seen.add(str(entry))
        return seen

    def run(self, during, args=(e2e.TOKEN1, e2e.TOKEN2, e2e.GAME_ARG), timeout=90):
        before = self.outside()
        status, boxes = self.s.run_launcher(args=args, timeout=timeout, during=during)
        appeared = sorted(self.outside() - before)
        check(not appeared, f"written outside the game folder: {appeared}")
        for root in (self.s.dir, Path(os.environ["WINEPREFIX"]) / "drive_c"):
            escaped = [str(p) for p in root.rglob("escaped*")] if root == self.s.dir else \
                [str(p) for p in root.glob("escaped*")]
            check(not escaped, f"a traversal reached {escaped}")
        texts = [b.split(" | ", 1)[1] for b in boxes if b.startswith("box: ") and " | " in b]
        check(len(texts) == len(set(texts)), f"the same box shown twice: {texts}")
        log = self.s.game / "QuivLauncher.log"
        check(not log.exists() or log.stat().st_size < LOG_LIMIT_BYTES, f"the log grew to {log.stat().st_size} bytes")
        check("Update Worker Did Not Stop" not in self.s.log_lines(), "the worker had to be abandoned")
        return boxes

    def check_intact(self, partial=None):
        """The game's files as they were. partial: a patch name whose partial
        copy may stay for the next run to resume, never longer than listed and
        never other than the genuine patch's first bytes."""
        s = self.s
        for name, text in self.archive_texts.items():
            check(s.tools.archive_text(s.game / "main.cvf", name) == text, f"main.cvf {name} changed")
        s.tools.cvf("verify", s.game / "main.cvf")
        check(s.settings() == self.settings, f"VeltoBrask.ini changed: {s.settings()} (was {self.settings})")
        check(e2e.file_ci(s.game, "_____Brask.exe").read_bytes() == self.game_exe, "_____Brask.exe changed")
        leftovers = [p.name for p in s.game.rglob("*") if p.name.endswith(".part")]
        check(not leftovers, f"side files left: {leftovers}")
        if partial:
            path = s.game / partial
            if path.exists():
                data, genuine = path.read_bytes(), self.genuine[partial]
                check(len(data) <= len(genuine), f"{partial}: {len(data)} bytes, more than the {len(genuine)} listed")
                check(data == genuine[:len(data)], f"{partial}: bytes other than the server's reached the disk")

    def honest_run(self, version=346, name="patch0346.cvf"):
        """The next run, against the reference update server and nginx."""
        self.stop_lies()
        s = self.s
        if name not in self.genuine:
            self.patch(name)
        s.start_nginx()
        s.start_server(f"release {version}\n  file {name}\n")
        try:
            boxes = self.run(during=None)
            check_boxes(boxes, [])
            expected = f"patched a by {name}\n"
            check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == expected,
                  "the honest run did not merge its patch; log:\n" + s.log_text())
            s.tools.cvf("verify", s.game / "main.cvf")
            check(not (s.game / name).exists(), "the merged patch was not deleted")
            check(s.settings().get("version") == str(version), f"version {s.settings().get('version')}")
            check_handoff(s, version)
        finally:
            s.stop_server()
            s.stop_nginx()
        self.remember_game()

    def offer(self, entries, http_port=None, count=None):
        """The script of an update server that offers entries honestly."""
        port = http_port if http_port is not None else self.lying_http().port
        return [reply(len(entries) if count is None else count, port=port), *file_lists(entries)]


# --- attacks on the update conversation ---------------------------------------------

def attack_update_server_lies(a):
    """Truncated replies and lists, impossible file counts, a flood of refusals:
    the launcher waits with the link down, shows at most one box, and Cancel
    closes it."""
    a.prepare()
    a.patch()

    def cancel_after(line):
        def during(s):
            a.wait_log(line)
            time.sleep(0.5)  # the rest of the script, if any, is in
            a.check_responsive(f"waiting after {line!r}")
            a.close_with_cancel()
        return during

    # Cut short: the reply in the middle, the list in its second packet; the
    # connection ends there or stays open with nothing more.
    entries = [(f"f{i}.dat", 10) for i in range(7)]
    cut_list = [reply(7), file_list(entries[:5]), file_list(entries[5:])[:200]]
    for what, script, after in (
            ("reply cut at byte 50, then the end", [reply(1)[:50], ("close",)], "Connect to UpdaterServer"),
            ("reply cut at byte 83, held open", [reply(1)[:83]], "Connect to UpdaterServer"),
            ("list cut in its second packet, then the end", cut_list + [("close",)], "Update File Name : f4.dat"),
            ("list cut in its second packet, held open", cut_list, "Update File Name : f4.dat")):
        a.lying_update(script)
        boxes = a.run(cancel_after(after))
        check_boxes(boxes, [])
        e2e.check_no_log(a.s, ["Ready Update", "Down Loading"])
        a.check_intact()

    # Counts that are not counts: no list is awaited.
    for count in (-1, 65536, 2 ** 31):
        signed = count if count < 2 ** 31 else count - 2 ** 32
        a.lying_update([reply(count), *file_lists(entries)])
        boxes = a.run(cancel_after(f"Bad File Count : {signed}"))
        check_boxes(boxes, [])
        e2e.check_no_log(a.s, ["Update File Name", "Ready Update"])
        a.check_intact()

    # A refusal, repeated for three seconds: one box, one log line for the rest.
    flood = []
    for _ in range(300):
        flood += [reply(1000000), ("pause", 0.01)]
    a.lying_update(flood)
    boxes = a.run(cancel_after("Repeated Reply Ignored"))
    check_boxes(boxes, [SLOT11])
    check(a.s.log_lines().count("Repeated Reply Ignored") == 1, "repeats logged more than once")
    check(a.s.log_lines().count("Version Check1") == 1, "a repeated reply was acted on")
    a.check_intact()
    a.honest_run()


def attack_split_framing_and_length_fields(a):
    """The reply and the list split at byte points inside and between packets,
    with header size fields of 0, 7, 4097 and 65535 (the framing goes by packet
    id alone): the update goes through as from an honest server."""
    a.prepare()
    genuine = a.patch()
    http = a.lying_http()
    http.routes["/update/patch0346.cvf"] = Behaviour("body", genuine)
    stream = (reply(2, port=http.port, size_field=0) +
              file_list([("patch0346.cvf", len(genuine)), ("346", 0)], size_field=7) +
              file_list([("late.dat", 5)], size_field=4097) + file_list([("later.dat", 5)], size_field=65535))
    script, last = [], 0
    for cut in (1, 7, 8, 83, 84, 85, 92, 511, 512, 900):
        script += [stream[last:cut], ("pause", 0.15)]
        last = cut
    script.append(stream[last:])
    a.lying_update(script)
    boxes = a.run(None)
    check_boxes(boxes, [])
    check_log_in_order(a.s, ["Version Check1", "Update File Name : patch0346.cvf", "Update File Name : 346",
                             "Ready Update", "Down Loading patch0346.cvf", "Save VerSion2"])
    e2e.check_no_log(a.s, ["Update File Name : late.dat", "Update File Name : later.dat"])
    check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt") == "patched a by patch0346.cvf\n", "not merged")
    check_handoff(a.s, 346)
    a.remember_game()
    a.honest_run(version=347, name="patch0347.cvf")


def attack_counts_after_the_list_was_allocated(a):
    """A count of 1, then replies with 1000000, -1, 65536, 2^31, 0 and 5, then
    80 file-list packets (400 entries for a list of one), then another reply,
    all in one go and the connection closed behind it: the list keeps its one
    entry, nothing is written past it, and that entry is fetched and applied."""
    a.prepare()
    genuine = a.patch()
    http = a.lying_http()
    http.routes["/update/patch0346.cvf"] = Behaviour("body", genuine)
    entries = [("patch0346.cvf", len(genuine))] + [(f"over{i:03d}.dat", 84) for i in range(399)]
    script = [reply(1, port=http.port)]
    script += [reply(c, port=http.port) for c in (1000000, -1, 65536, 2 ** 31, 0, 5)]
    # All of it at once, and the connection closed right behind it.
    script += file_lists(entries) + [reply(3, port=http.port), ("close",)]
    a.lying_update(script)
    boxes = a.run(None)
    check_boxes(boxes, [])
    lines = a.s.log_lines()
    check([l for l in lines if l.startswith("Update File Name")] == ["Update File Name : patch0346.cvf"],
          "entries beyond the list's one were taken")
    check(lines.count("Repeated Reply Ignored") == 1 and lines.count("Version Check1") == 1, a.s.log_text())
    check(http.requests() == ["GET /update/patch0346.cvf HTTP/1.0"], f"requests {http.requests()}")
    check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt") == "patched a by patch0346.cvf\n", "not merged")
    check_handoff(a.s, 346)
    a.remember_game()
    a.honest_run(version=347, name="patch0347.cvf")


# Names that must never become a path: traversals, drives, device names with
# the space Windows drops, the launcher's own files in any case, side files and
# short-name aliases (and a size no file has). The traversals aim at files
# named escaped*.
HOSTILE_NAMES = [
    "..\\escaped1.txt", "C:\\escaped2.txt", "\\escaped3.txt", "sub\\..\\..\\escaped4.txt", "sub/../../escaped5.txt",
    "CON .txt", "NUL .txt", "COM1 .txt", "LPT1 .txt", "sub\\COM1 .dat", b"COM\xb9 .txt",
    "main.cvf", "MAIN.CVF", "Main.Cvf", "QuivUpdater.exe", "quivupdater.EXE", "x.part", "VeltoBrask.ini.part",
    "QUIVUP~1.EXE", "QuivLauncher.log", ("negative.dat", -5),
    # The launcher's own and side files as folders: made, each would stop
    # the launcher from ever writing that file again.
    "main.cvf.journal\\x.txt", "Main.cvf.journal\\x.txt", "VeltoBrask.ini.new\\x.txt", "VeltoBrask.ini\\x.txt",
    "new_____brask.exe.part\\x.txt", "VeltoBrask.release\\x.txt", "Optimized.sfs\\x.txt",
    "maps\\patch0346.cvf.resume\\x.txt",
]


def attack_listed_names(a):
    """Every traversal, device and own-file name is refused before anything is
    fetched: one refusal logged, the failure box, no request, nothing written."""
    a.prepare()
    http = a.lying_http()
    for name in HOSTILE_NAMES:
        name, size = name if isinstance(name, tuple) else (name, 8)
        shown = name.decode("latin-1") if isinstance(name, bytes) else name
        http.clear_requests()
        a.lying_update(a.offer([("ok.dat", 5), (name, size)]))

        def during(s):
            a.wait_box(SLOT14)
            a.check_responsive("showing the refusal")
            a.close_with_cancel()

        boxes = a.run(during)
        check_boxes(boxes, [SLOT14])
        refused = [l for l in a.s.log_lines() if l.startswith("Refused File Name : ")]
        check(len(refused) == 1, f"{shown!r}: refusals {refused}; log:\n{a.s.log_text()}")
        e2e.check_no_log(a.s, ["Down Loading"])
        check(not http.requests(), f"{shown!r}: requests {http.requests()}")
        check(not (a.s.game / "ok.dat").exists(), f"{shown!r}: a file was fetched although the list was refused")
        if isinstance(name, str) and "\\" in name:
            first = name.split("\\", 1)[0].lower()
            made = [p.name for p in a.s.game.iterdir() if p.is_dir() and p.name.lower() == first]
            check(not made, f"{shown!r}: the folder {made} was made")
        a.check_intact()
    a.honest_run()


# Names that are no text in code page 949, the launcher's (the Windows file
# functions would make or open a file of another name, or none): the Hangul
# name "한글.txt" in UTF-8 as a publisher's tool might send it, a lead byte at
# the end, before a space and before a separator, and 0xFF.
NOT_CP949_NAMES = ["한글.txt".encode("utf-8"), b"map\x81", b"\xc8 x.txt", b"\xb0\\x.txt", b"\xff.txt"]


def attack_names_not_in_the_code_page(a):
    """A list whose last name is no text in the launcher's code page, after a
    patch: the list is refused before the patch is fetched or merged (one
    refusal logged, the name's bytes shown as \\xNN, the failure box), main.cvf
    and the version stay as they were, and the next honest run installs."""
    a.prepare()
    genuine = a.patch()
    with e2e.korean_locale():
        for name in NOT_CP949_NAMES:
            http = a.lying_http()
            http.routes["/update/patch0346.cvf"] = Behaviour("body", genuine)
            a.lying_update(a.offer([("patch0346.cvf", len(genuine)), (name, 8)]))

            def during(s):
                a.wait_box(SLOT14)
                a.close_with_cancel()

            boxes = a.run(during)
            shown = "".join(chr(b) if b < 127 else f"\\x{b:02X}" for b in name)
            try:
                check_boxes(boxes, [SLOT14])
                refused = [l for l in a.s.log_lines() if l.startswith("Refused File Name : ")]
                check(refused == [f"Refused File Name : {shown} (not text in the launcher's code page)"],
                      f"refusals {refused}; log:\n{a.s.log_text()}")
                e2e.check_no_log(a.s, ["Down Loading", "Save VerSion"])
                check(not http.requests(), f"requests {http.requests()}")
                check(not (a.s.game / "patch0346.cvf").exists(), "the patch was fetched")
                a.check_intact()
            except Failure as failure:
                raise Failure(f"{shown}: {failure}")
        a.honest_run()


# --- attacks over HTTP -----------------------------------------------------------------

def attack_http_lies(a):
    """Wrong lengths, a wrong range, a reset, server errors and a redirect
    loop: each transfer fails with the box its failure calls for, no byte
    beyond the listed size reaches the disk, the partial patch left for the
    next run holds only the server's own first bytes, and a response longer
    than its Content-Length is taken only up to it."""
    a.prepare()
    genuine = a.patch()
    size = len(genuine)
    name = "patch0346.cvf"
    path = f"/update/{name}"
    internet_error = "slot4 internet error on patch0346.cvf \\n slot5 code 12031 \\n slot6 try later \\n slot7 end "
    cases = [
        # (what, behaviour, the boxes, a log line, the requests: failures another
        # try may get past are tried five times, each resuming)
        ("206 with a range the launcher did not ask for",
         Behaviour("partial", genuine, start=500), [SLOT8, SLOT14], "Not Found Updater File", 1),
        ("Content-Length shorter than listed", Behaviour("short", genuine[:size - 7000], listed=size - 7000),
         [SLOT14], f"DownLoad Failed : {name}", 1),
        ("Content-Length and body longer than listed",
         Behaviour("body", genuine + os.urandom(70000)), [SLOT14], f"DownLoad Failed : {name}", 1),
        ("no Content-Length, more bytes than listed", Behaviour("no-length", genuine + b"x" * 5000),
         [SLOT14], f"DownLoad Failed : {name}", 1),
        ("reset in the body, every time", Behaviour("reset", genuine[:size // 2], listed=size),
         [internet_error, SLOT14], f"DownLoad Failed2 : {name}", 5),
        ("status 500, every time", Behaviour("status", b"no\n", status=500), [SLOT8, SLOT14],
         "Not Found Updater File", 5),
        ("status 503, every time", Behaviour("status", b"no\n", status=503), [SLOT8, SLOT14],
         "Not Found Updater File", 5),
        ("redirect loop", Behaviour("redirect"), [SLOT8, SLOT14], "Not Found Updater File", 1),
    ]
    for what, behaviour, expected_boxes, line, tries in cases:
        # The launcher resumes what an earlier run left: one part already here.
        (a.s.game / name).write_bytes(genuine[:1000])
        http = a.lying_http()
        http.routes[path] = behaviour
        if behaviour.kind == "redirect":
            behaviour.headers = [f"Location: {path}"]
        before = (a.s.game / name).read_bytes() if (a.s.game / name).exists() else b""
        a.lying_update(a.offer([(name, size)]))

        def during(s):
            a.wait_box(SLOT14)
            a.check_responsive(f"failing on {what}")
            a.close_with_cancel()

        boxes = a.run(during)
        try:
            check_boxes(boxes, expected_boxes)
            check(line in a.s.log_lines(), f"no log line {line!r}")
            check(len(http.requests()) == tries, f"{len(http.requests())} requests: {http.requests()}")
            a.check_intact(partial=name)
            if behaviour.kind in ("partial", "status", "redirect"):
                check((a.s.game / name).read_bytes() == before, "the partial copy changed on a refused response")
        except Failure as failure:
            raise Failure(f"{what}: {failure}")
    # A file fetched afresh that runs past its listed size: neither it nor
    # its side file is left.
    http = a.lying_http()
    http.routes["/update/VeltoBrask.dat"] = Behaviour("no-length", b"d" * 9000)
    a.lying_update(a.offer([("VeltoBrask.dat", 5000)]))

    def fail_and_close(s):
        a.wait_box(SLOT14)
        a.close_with_cancel()

    boxes = a.run(fail_and_close)
    check_boxes(boxes, [SLOT14])
    check(not (a.s.game / "VeltoBrask.dat").exists(), "a data file longer than listed was kept")
    a.check_intact()
    # Bytes past the Content-Length are not the file's: the transfer stops
    # there, and the file is whole.
    http = a.lying_http()
    http.routes[path] = Behaviour("long", genuine + os.urandom(50000), listed=size)
    a.lying_update(a.offer([(name, size)]))
    boxes = a.run(None)
    check_boxes(boxes, [])
    check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt") == "patched a by patch0346.cvf\n", "not merged")
    check_handoff(a.s, 346)
    a.remember_game()
    a.honest_run(version=347, name="patch0347.cvf")


def attack_stalls_with_cancel_and_escape(a):
    """A body at one byte every ten seconds, a server that takes the connection
    and never answers, one that sends its headers and then nothing, one that
    never accepts: the window keeps answering, Cancel stops the transfer and
    the second Cancel ends the launcher at once; Escape ends it at once and
    shows nothing. Left alone, the server that never accepts fails the
    transfer as unreachable."""
    a.prepare()
    genuine = a.patch()
    name = "patch0346.cvf"
    path = f"/update/{name}"
    stalls = [
        ("one byte every ten seconds", Behaviour("trickle", genuine, interval_ms=10000), "Updater Cancel!!!!"),
        ("accepts and never answers", Behaviour("silent"), "Cancel!!!"),
        ("headers, then nothing", Behaviour("headers-then-silent", listed=len(genuine)), "Updater Cancel!!!!"),
        ("never accepts", None, "Cancel!!!"),
    ]
    for what, behaviour, cancel_line in stalls:
        for ending in ("cancel", "escape"):
            if behaviour is None:
                if a.never is None:
                    a.never = NeverAccepts()
                a.lying_update(a.offer([(name, len(genuine))], http_port=a.never.port))
                under_way = lambda: any(l.startswith("Down Loading") for l in a.s.log_lines())  # noqa: E731
            else:
                http = a.lying_http()
                http.routes[path] = behaviour
                a.lying_update(a.offer([(name, len(genuine))]))
                under_way = lambda: bool(http.requests())  # noqa: E731

            def during(s):
                a.wait_for(under_way, f"the transfer ({what}) to be under way")
                time.sleep(1.0)  # well into the stall
                a.check_responsive(what)
                if ending == "escape":
                    status, out = a.probe_window("escape")
                    check(status == 0, f"escape: {out}")
                    a.wait_exit(time.monotonic(), f"Escape ({what})")
                    return
                status, out = a.probe_window("cancel")
                check(status == 0, f"cancel: {out}")
                sent = time.monotonic()
                a.wait_box(SLOT14, timeout=CANCEL_LIMIT_S)
                note(f"{a.s.name}: the transfer ({what}) stopped {time.monotonic() - sent:.2f} s after Cancel")
                a.close_with_cancel()

            boxes = a.run(during)
            try:
                if ending == "escape":
                    check_boxes(boxes, [])
                else:
                    check_boxes(boxes, [SLOT14])
                    check_log_in_order(a.s, [f"Down Loading {name}", "Cancel Update", cancel_line,
                                             f"DownLoad Failed : {name}", "Cancel Launcher"])
                a.check_intact(partial=name)
            except Failure as failure:
                raise Failure(f"{what}, {ending}: {failure}")

    # Left alone, a server that never accepts fails the transfer after five
    # tries of the connect time-out (10 s) and the waits between them, as one
    # that cannot be reached.
    a.lying_update(a.offer([(name, len(genuine))], http_port=a.never.port))
    unreachable = f"slot4 internet error on {name} \\n slot5 code 12029 \\n slot6 try later \\n slot7 end "

    def wait_for_the_failure(s):
        a.wait_log(f"Down Loading {name}")
        started = time.monotonic()
        a.wait_box(SLOT14, timeout=DEAD_SERVER_LIMIT_S)
        note(f"{a.s.name}: a server that never accepts failed the transfer after {time.monotonic() - started:.1f} s")
        a.close_with_cancel()

    boxes = a.run(wait_for_the_failure)
    check_boxes(boxes, [unreachable, SLOT14])
    a.check_intact(partial=name)
    a.honest_run()


def attack_poisoned_partial_patch(a):
    """A lying server sends bytes that are not the patch and stops short: the
    partial copy it leaves is not completed with the genuine patch's rest.
    The next honest run finds where the copy differs from the genuine patch's
    first bytes, cuts it there, and merges the genuine patch in one run."""
    a.prepare()
    genuine = a.patch()
    http = a.lying_http()
    # The listed length announced, and the connection closed after 50000
    # bytes that are not the patch's, on every try.
    http.routes["/update/patch0346.cvf"] = Behaviour("short", pattern(50000), listed=len(genuine))
    a.lying_update(a.offer([("patch0346.cvf", len(genuine))]))

    def fail_and_close(s):
        a.wait_box(SLOT14)
        a.close_with_cancel()

    a.run(fail_and_close)
    partial = a.s.game / "patch0346.cvf"
    check(partial.exists() and partial.read_bytes() != genuine[:partial.stat().st_size],
          "the lying server's bytes did not reach the partial copy; the case shows nothing")
    a.honest_run()
    check("Resume Mismatch : patch0346.cvf" in a.s.log_lines(), "the partial copy was not compared")


def attack_whole_copy_that_is_no_archive(a):
    """A lying server sends a patch's full listed length of bytes that are no
    archive: the run fails, and the copy does not stay behind, whole, to fail
    every later run without a request; the next honest run fetches the patch
    again and merges it."""
    a.prepare()
    genuine = a.patch()
    http = a.lying_http()
    http.routes["/update/patch0346.cvf"] = Behaviour("body", pattern(len(genuine)))
    a.lying_update(a.offer([("patch0346.cvf", len(genuine))]))

    def fail_and_close(s):
        a.wait_box(SLOT14)
        a.close_with_cancel()

    boxes = a.run(fail_and_close)
    check_boxes(boxes, [SLOT14])
    check("Damaged Patch : patch0346.cvf" in a.s.log_lines(), "the copy was not taken for a damaged patch")
    check(not (a.s.game / "patch0346.cvf").exists(), "the whole copy that is no archive was kept")
    a.check_intact()
    a.honest_run()


WM_COMMAND, RUN_BUTTON = 273, 1003
WM_OPTIMIZE_ARCHIVE, WM_UPDATE_FINISHED = 1126, 1801


def attack_posted_run_and_optimise(a):
    """Run (WM_COMMAND 1003) and the archive rebuild (WM_OPTIMIZE_ARCHIVE)
    posted by another program while an update runs, and forged ends of the
    update (1801) each followed by Run: the game starts once, by the update's
    own start, after the version is saved; the archive is never rebuilt under
    the update's merge."""
    a.prepare()
    s = a.s
    a.patch("patch0346.cvf", {"data/a.txt": "patched a by patch0346.cvf\n", "big.bin": os.urandom(600000)})
    s.start_nginx(rate=200000)  # a few seconds of download
    s.start_server("release 346\n  file patch0346.cvf\n")

    def flood_while_updating(s):
        s.wait_for(lambda: "Ready Update" in s.log_lines(), "the downloads to begin")
        status, out = a.probe_window("post", str(WM_COMMAND), str(RUN_BUTTON), "0", "50")
        check(status == 0, f"probe: {out}")
        status, out = a.probe_window("post", str(WM_OPTIMIZE_ARCHIVE), "0", "0", "3")
        check(status == 0, f"probe: {out}")
        for _ in range(20):
            a.probe_window("post", str(WM_UPDATE_FINISHED), "0", "0")
            a.probe_window("post", str(WM_COMMAND), str(RUN_BUTTON), "0")
            if "Save VerSion2" in s.log_lines():
                break

    try:
        a.run(during=flood_while_updating)
    finally:
        s.stop_server()
        s.stop_nginx()
    lines = s.log_lines()
    starts = [i for i, line in enumerate(lines) if line == "Start VeltoBrask!!!"]
    check(len(starts) == 1, f"{len(starts)} game starts; log:\n{s.log_text()}")
    check(starts[0] > lines.index("Save VerSion2"), "the game started before the version was saved")
    check("Optimize Refused : Update Running" in lines, "the rebuild was not refused; log:\n" + s.log_text())
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "patched a by patch0346.cvf\n", "not merged")
    s.tools.cvf("verify", s.game / "main.cvf")
    check(s.settings().get("version") == "346", f"version {s.settings().get('version')}")
    check_handoff(s, 346)

    # Up to date, no game argument: the player's Run, forged ends and posted
    # Runs twenty times over start the game once.
    a.remember_game()
    s.start_nginx()
    s.start_server("release 346\n  marker 346\n")

    def run_twenty_times(s):
        s.wait_for(lambda: "run: enabled" in s.boxes_now(), "the Run button to be enabled")
        for _ in range(20):
            a.probe_window("post", str(WM_UPDATE_FINISHED), "0", "0")
            a.probe_window("post", str(WM_COMMAND), str(RUN_BUTTON), "0")

    try:
        a.run(during=run_twenty_times, args=())
    finally:
        s.stop_server()
        s.stop_nginx()
    starts = [line for line in s.log_lines() if line == "Start VeltoBrask!!!"]
    check(len(starts) == 1, f"{len(starts)} game starts; log:\n{s.log_text()}")


# --- a network that fails for a while -------------------------------------------------
# Transfers tried again within the run, each try resuming where the last one
# stopped; what no try can change, not tried again; a resume that meets
# another file; and the connection of a response the launcher gives up on,
# as the server sees it.

RELEASE_NAME = "patch0346.cvf"


def another_release(a, name=RELEASE_NAME, seed=b"other"):
    """A second patch of the same name and size as the genuine one, with other
    contents: what a server that changed its file (and kept its validator)
    sends."""
    genuine = a.genuine[name]
    scratch = a.dir / "another-release.cvf"
    for attempt in range(20):
        scratch.unlink(missing_ok=True)
        a.s.tools.make_archive(scratch, {"data/a.txt": f"patched a by the other {attempt:02d}\n",
                                         "big.bin": os.urandom(300000)}, a.dir)
        other = scratch.read_bytes()
        if len(other) == len(genuine):
            return other
        # Padding after the archive's end changes nothing it holds.
        if len(other) < len(genuine):
            return other + b"\0" * (len(genuine) - len(other))
    raise Failure("no other release of the genuine one's size")


def attack_retried_failures_finish_in_one_run(a):
    """Every failure another try may get past, once, then the honest file with
    ranges: the update ends in the same run, the failed try logged, the next
    try resuming where the last one stopped (a range under the validator of
    the first response)."""
    a.prepare()
    genuine = a.patch()
    size, path = len(genuine), f"/update/{RELEASE_NAME}"
    etag = '"genuine-346"'
    half = size // 2
    busy = lambda code, *headers: Behaviour("status", b"later\n", status=code, headers=headers)  # noqa: E731
    cases = [
        # (what, the first reply, whether the next try resumes, the wait it asks for)
        ("connection reset in the body", Behaviour("reset", genuine[:half], listed=size, etag=etag), True, 1),
        ("connection closed early", Behaviour("short", genuine[:half], listed=size, etag=etag), True, 1),
        ("408", busy(408), False, 1),
        ("429 with Retry-After 3", busy(429, "Retry-After: 3"), False, 3),
        ("500", busy(500), False, 1),
        ("502", busy(502), False, 1),
        ("503", busy(503), False, 1),
        ("504", busy(504), False, 1),
        ("nothing received for the receive time-out",
         Behaviour("fast-then-slow", genuine, fast=half, interval_ms=3600000, etag=etag), True, 1),
    ]
    for what, first, resumes, wait_s in cases:
        a.prepare()
        http = a.lying_http()
        http.routes[path] = [first, Behaviour("ranges", genuine, etag=etag)]
        a.lying_update(a.offer([(RELEASE_NAME, size)]))
        try:
            boxes = a.run(None, timeout=240)
            check_boxes(boxes, [])
            check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt") == f"patched a by {RELEASE_NAME}\n",
                  "not merged; log:\n" + a.s.log_text())
            check(len(http.requests()) == 2, f"requests {http.requests()}")
            retried = [l for l in a.s.log_lines() if l.startswith(f"Retry DownLoad : {RELEASE_NAME} (")]
            check(len(retried) == 1 and retried[0].endswith(f"try 2 of 5 in {wait_s} s)"), f"tries logged: {retried}")
            second = http.connections()[1]
            if resumes:
                check(second.range is not None, f"the second try asked {http.request_headers()[1]}")
                check_log_in_order(a.s, [f"Down Loading {RELEASE_NAME}", retried[0], "Save VerSion2"])
                check(any(l.startswith(f"Resume DownLoad : {RELEASE_NAME} at ") for l in a.s.log_lines()),
                      "the resumed try not logged")
            else:
                check(second.range is None, "a try after a status asked for a range")
            check_handoff(a.s, 346)
        except Failure as failure:
            raise Failure(f"{what}: {failure}")


def attack_failures_not_retried(a):
    """What another try cannot change is not tried again: one request, the
    failure shown, the partial copy (if any) kept as the server sent it."""
    a.prepare()
    genuine = a.patch()
    size, path = len(genuine), f"/update/{RELEASE_NAME}"
    etag = '"genuine-346"'
    cases = [
        # (what, the reply, a partial copy with its validator first, the boxes, a log line)
        ("404", Behaviour("status", b"no\n", status=404), False, [SLOT8, SLOT14], "Not Found Updater File"),
        ("416 to a request without a range", Behaviour("status", b"no\n", status=416), False, [SLOT8, SLOT14],
         "Not Found Updater File"),
        ("a Content-Length other than the listed size", Behaviour("body", genuine[:size - 10]), False, [SLOT14],
         f"Wrong Length : {RELEASE_NAME} ({size - 10} bytes announced, {size} listed)"),
        ("a range other than the one asked for", Behaviour("partial", genuine, start=500, etag=etag), True,
         [SLOT14], f"Bad Range : {RELEASE_NAME}"),
    ]
    for what, behaviour, partial, expected_boxes, line in cases:
        a.prepare()
        (a.s.game / f"{RELEASE_NAME}.resume").unlink(missing_ok=True)
        (a.s.game / RELEASE_NAME).unlink(missing_ok=True)
        if partial:
            (a.s.game / RELEASE_NAME).write_bytes(genuine[:200000])
            (a.s.game / f"{RELEASE_NAME}.resume").write_text(etag + "\n")
        http = a.lying_http()
        http.routes[path] = behaviour
        a.lying_update(a.offer([(RELEASE_NAME, size)]))

        def during(s):
            a.wait_box(SLOT14)
            a.close_with_cancel()

        try:
            boxes = a.run(during)
            check_boxes(boxes, expected_boxes)
            check(line in a.s.log_lines(), f"no log line {line!r}; log:\n{a.s.log_text()}")
            check(len(http.requests()) == 1, f"requests {http.requests()}")
            e2e.check_no_log(a.s, ["Retry DownLoad", "Save VerSion2"])
            a.check_intact(partial=RELEASE_NAME)
        except Failure as failure:
            raise Failure(f"{what}: {failure}")
    a.honest_run()


def attack_dead_server(a):
    """The update files' host is down (nothing listens on its port): five tries
    with growing waits, then the failure box, well within 90 s."""
    a.prepare()
    genuine = a.patch()
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    port = dead.getsockname()[1]
    dead.close()
    a.lying_update(a.offer([(RELEASE_NAME, len(genuine))], http_port=port))
    unreachable = f"slot4 internet error on {RELEASE_NAME} \\n slot5 code 12029 \\n slot6 try later \\n slot7 end "
    took = {}

    def during(s):
        a.wait_log(f"Down Loading {RELEASE_NAME}")
        started = time.monotonic()
        a.wait_box(SLOT14, timeout=DEAD_SERVER_LIMIT_S)
        took["s"] = time.monotonic() - started
        a.close_with_cancel()

    boxes = a.run(during, timeout=180)
    note(f"{a.s.name}: the failure box {took['s']:.1f} s after the first try")
    check(took["s"] < DEAD_SERVER_LIMIT_S, f"{took['s']:.0f} s")
    check_boxes(boxes, [unreachable, SLOT14])
    retried = [l for l in a.s.log_lines() if l.startswith(f"Retry DownLoad : {RELEASE_NAME} (")]
    check([l.rsplit("try ", 1)[1] for l in retried] == ["2 of 5 in 1 s)", "3 of 5 in 2 s)", "4 of 5 in 4 s)",
                                                         "5 of 5 in 8 s)"], f"tries: {retried}")
    check_log_in_order(a.s, [f"DownLoad Given Up : {RELEASE_NAME} (5 tries in a row brought nothing)",
                             f"DownLoad Failed2 : {RELEASE_NAME}"])
    a.check_intact(partial=RELEASE_NAME)
    a.honest_run()


def attack_cancel_and_escape_during_a_wait(a):
    """A busy server asks for 20 s before the next try: Cancel during the wait
    shows the failure at once and asks for nothing more; Escape ends the
    launcher at once."""
    a.prepare()
    genuine = a.patch()
    path = f"/update/{RELEASE_NAME}"
    for ending in ("cancel", "escape"):
        http = a.lying_http()
        http.routes[path] = Behaviour("status", b"later\n", status=503, headers=["Retry-After: 20"])
        a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))

        def during(s):
            a.wait_log(f"Retry DownLoad : {RELEASE_NAME} (server busy, status 503; try 2 of 5 in 20 s)")
            time.sleep(1.0)  # well into the wait
            a.check_responsive("waiting to try again")
            status, out = a.probe_window(ending)
            check(status == 0, f"{ending}: {out}")
            sent = time.monotonic()
            if ending == "escape":
                a.wait_exit(sent, "Escape during the wait")
                return
            a.wait_log("Updater Cancel!!!!", timeout=WAIT_CANCEL_LIMIT_S + 0.5)
            took = time.monotonic() - sent
            note(f"{a.s.name}: the wait ended {took:.2f} s after Cancel")
            check(took < WAIT_CANCEL_LIMIT_S, f"the wait ended {took:.2f} s after Cancel")
            a.wait_box(SLOT14, timeout=CANCEL_LIMIT_S)
            a.close_with_cancel()

        boxes = a.run(during)
        try:
            check(len(http.requests()) == 1, f"requests after the Cancel: {http.requests()}")
            if ending == "escape":
                check_boxes(boxes, [])
            else:
                check_boxes(boxes, [SLOT14])
                check_log_in_order(a.s, [f"Retry DownLoad : {RELEASE_NAME} (server busy, status 503; try 2 of 5 in 20 s)",
                                         "Cancel Update", "Updater Cancel!!!!", f"DownLoad Failed : {RELEASE_NAME}",
                                         "Cancel Launcher"])
            a.check_intact(partial=RELEASE_NAME)
        except Failure as failure:
            raise Failure(f"{ending}: {failure}")
    a.honest_run()


def attack_resume_meets_another_file(a):
    """The first try is cut; the second meets another file under the same
    strong ETag (a server that changed the file and kept the validator): the
    overlap differs, and the file is fetched afresh, not spliced."""
    a.prepare()
    genuine = a.patch()
    other = another_release(a)
    etag = '"kept-for-both"'
    http = a.lying_http()
    http.routes[f"/update/{RELEASE_NAME}"] = [Behaviour("ranges", genuine, etag=etag, cut_after=len(genuine) * 2 // 3),
                                              Behaviour("ranges", other, etag=etag)]
    a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))
    boxes = a.run(None)
    check_boxes(boxes, [])
    check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt").startswith("patched a by the other"),
          "not the file the server has now; log:\n" + a.s.log_text())
    a.s.tools.cvf("verify", a.s.game / "main.cvf")
    check_log_in_order(a.s, [f"Retry DownLoad : {RELEASE_NAME} (body cut short; try 2 of 5 in 1 s)",
                             f"Resume Mismatch : {RELEASE_NAME}", "Save VerSion2"])
    ranges = [c.range for c in http.connections()]
    check(len(ranges) == 3 and ranges[0] is None and ranges[1] is not None and ranges[2] is None,
          f"requests {http.requests()} with ranges {ranges}")
    check_handoff(a.s, 346)


def attack_resume_with_reused_validators(a):
    """A partial copy of one release, and a server that now has another of the
    same size under the same strong ETag, or the same strong Last-Modified,
    cut after 1 byte, inside an entry, at an entry boundary and with the last
    byte missing: each run ends with the server's release whole, never a
    splice of the two. A Last-Modified within a minute of the response's Date
    is no validator: no range is asked under it."""
    a.prepare()
    text, big = f"patched a by {RELEASE_NAME}\n", os.urandom(300000)
    genuine = a.patch(files={"data/a.txt": text, "big.bin": big})
    other = another_release(a)

    # The boundary between the two entries' stored bytes: of the first bytes in
    # which a patch with another big.bin, and one with another data/a.txt,
    # differ from the genuine one, the later one (the earlier is the other
    # entry's start).
    def first_difference(files):
        probe = a.dir / "probe.cvf"
        probe.unlink(missing_ok=True)
        a.s.tools.make_archive(probe, files, a.dir)
        differing = probe.read_bytes()
        return next(i for i in range(min(len(genuine), len(differing))) if genuine[i] != differing[i])

    boundary = max(first_difference({"data/a.txt": text, "big.bin": os.urandom(300000)}),
                   first_difference({"data/a.txt": text.replace("patched", "Patched"), "big.bin": big}))
    cuts = [("1 byte", 1), ("inside an entry", len(genuine) // 2), ("at an entry boundary", boundary),
            ("the last byte missing", len(genuine) - 1)]
    lm = "Mon, 01 Jan 2024 00:00:00 GMT"
    validators = [("the same strong ETag", Behaviour("ranges", other, etag='"same"'), '"same"'),
                  ("the same strong Last-Modified",
                   Behaviour("ranges", other, last_modified=lm, date="Tue, 02 Jan 2024 00:00:00 GMT"), lm)]
    for (what, behaviour, stored) in validators:
        for cut_name, cut in cuts:
            a.prepare()
            (a.s.game / RELEASE_NAME).write_bytes(genuine[:cut])
            (a.s.game / f"{RELEASE_NAME}.resume").write_text(stored + "\n")
            http = a.lying_http()
            http.routes[f"/update/{RELEASE_NAME}"] = behaviour
            a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))
            try:
                boxes = a.run(None)
                check_boxes(boxes, [])
                check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt").startswith("patched a by the other"),
                      "not the server's release; log:\n" + a.s.log_text())
                a.s.tools.cvf("verify", a.s.game / "main.cvf")
                check(http.request_headers()[0].get("if-range") == stored, f"asked {http.request_headers()[0]}")
                # Where the two releases' bytes before the cut are the same,
                # what is appended makes the server's file all the same.
                mismatch = f"Resume Mismatch : {RELEASE_NAME}" in a.s.log_lines()
                differs = genuine[max(0, cut - 65536):cut] != other[max(0, cut - 65536):cut]
                note(f"{a.s.name}: {what}, cut {cut_name} ({cut}): {len(http.requests())} requests, "
                     f"{'overlap differed' if mismatch else 'overlap the same'}")
                check(mismatch == differs, f"the overlap compared wrongly (differs: {differs})")
                check_handoff(a.s, 346)
            except Failure as failure:
                raise Failure(f"{what}, cut {cut_name}: {failure}")
    # A weak date: the first try is cut, and the next one asks for the whole
    # file again (its start compared) instead of a range under that date.
    a.prepare()
    http = a.lying_http()
    weak = dict(last_modified="Mon, 01 Jan 2024 00:00:00 GMT", date="Mon, 01 Jan 2024 00:00:30 GMT")
    http.routes[f"/update/{RELEASE_NAME}"] = [Behaviour("ranges", genuine, cut_after=len(genuine) // 2, **weak),
                                              Behaviour("ranges", genuine, **weak)]
    a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))
    boxes = a.run(None)
    check_boxes(boxes, [])
    check([h.get("range") for h in http.request_headers()] == [None, None], f"asked {http.request_headers()}")
    check(not (a.s.game / f"{RELEASE_NAME}.resume").exists(), "a weak date was kept as a validator")
    check(a.s.tools.archive_text(a.s.game / "main.cvf", "data/a.txt") == f"patched a by {RELEASE_NAME}\n", "not merged")
    check_handoff(a.s, 346)


def attack_given_up_responses_stop(a):
    """A response the launcher gives up on stops at once, as the server sees
    it: a body announced at 10 GB, refused at its header (a patch, and the
    signed launcher's manifest); a fast body cancelled, and one that stalls;
    Escape during a fast body. The server sees the connection close within
    STOP_LIMIT_S of the decision, having sent no more than its socket buffers
    and the player's hold."""
    a.prepare()
    genuine = a.patch()
    path = f"/update/{RELEASE_NAME}"
    huge_listed = 1500 * 1024 * 1024

    def closed_in_time(http, since, what, route=path, count_bytes=True):
        ours = [c for c in http.connections() if c.path == route]
        check(ours, f"{what}: no request for {route}")
        connection = ours[-1]
        decided = since if since is not None else connection.headers_at
        closed = http.wait_closed(connection, 10)
        check(closed is not None, f"{what}: the connection was still open 10 s on")
        after = connection.body_bytes - connection.sent_by(decided)
        note(f"{a.s.name}: {what}: closed {closed - decided:.2f} s after the decision, "
             f"{after} body bytes sent after it ({connection.body_bytes} in all)")
        check(closed - decided < STOP_LIMIT_S, f"{what}: closed {closed - decided:.1f} s after the decision")
        # During a fast body the launcher goes on reading at full speed until
        # its worker sees the Cancel: what the server sends in that time comes
        # before the decision, and only the close says the rest was not read.
        if count_bytes:
            check(after < STOP_BYTES_LIMIT, f"{what}: {after} bytes sent after the decision")

    # Refused at the header.
    http = a.lying_http()
    http.routes[path] = Behaviour("huge", listed=10 ** 10)
    a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))

    def fail_and_close(s):
        a.wait_box(SLOT14)
        a.close_with_cancel()

    boxes = a.run(fail_and_close)
    check_boxes(boxes, [SLOT14])
    check(f"Wrong Length : {RELEASE_NAME} (10000000000 bytes announced, {len(genuine)} listed)" in a.s.log_lines(),
          a.s.log_text())
    closed_in_time(http, None, "a patch of 10 GB")
    a.check_intact(partial=RELEASE_NAME)

    # Cancelled, or Escape, during a fast body, and Cancel during a stalled one.
    for what, behaviour, ending in (
            ("Cancel during a fast body", Behaviour("huge", listed=huge_listed), "cancel"),
            ("Escape during a fast body", Behaviour("huge", listed=huge_listed), "escape"),
            ("Cancel during a stalled body", Behaviour("headers-then-silent", listed=huge_listed), "cancel")):
        http = a.lying_http()
        http.routes["/update/big.dat"] = behaviour
        a.lying_update(a.offer([("big.dat", huge_listed)]))
        moment = {}

        def under_way():
            connections = http.connections()
            if not connections or connections[0].headers_at is None:
                return False
            return "stalled" in what or connections[0].body_bytes > 20 * 1024 * 1024

        def during(s):
            a.wait_for(under_way, "the transfer to be under way")
            time.sleep(0.5)
            status, out = a.probe_window(ending)
            check(status == 0, f"{ending}: {out}")
            moment["sent"] = time.monotonic()
            if ending == "escape":
                a.wait_exit(moment["sent"], what)
                return
            a.wait_box(SLOT14, timeout=CANCEL_LIMIT_S)
            a.close_with_cancel()

        a.run(during)
        closed_in_time(http, moment["sent"], what, "/update/big.dat", count_bytes="stalled" in what)
        check(not (a.s.game / "big.dat.part").exists(), "the side file was left")

    # The signed launcher's manifest, announced at 10 GB: refused at its header.
    signed = a.s.tools.win32 / "QuivUpdaterTestKey.exe"
    if signed.exists():
        a.prepare()
        shutil.copy(signed, a.s.game / "QuivUpdater.exe")
        http = a.lying_http()
        http.routes["/update/release-346.manifest"] = Behaviour("huge", listed=10 ** 10)
        a.lying_update(a.offer([(RELEASE_NAME, len(genuine))]))
        boxes = a.run(fail_and_close)
        check_boxes(boxes, [SLOT14])
        check(any(l.startswith("Release Check Failed : release-346.manifest is larger than") for l in a.s.log_lines()),
              a.s.log_text())
        closed_in_time(http, None, "a manifest of 10 GB", "/update/release-346.manifest")
        a.prepare()
    a.honest_run()


SCENARIOS = [
    ("update_server_lies", attack_update_server_lies),
    ("split_framing_and_length_fields", attack_split_framing_and_length_fields),
    ("counts_after_the_list_was_allocated", attack_counts_after_the_list_was_allocated),
    ("listed_names", attack_listed_names),
    ("names_not_in_the_code_page", attack_names_not_in_the_code_page),
    ("http_lies", attack_http_lies),
    ("stalls_with_cancel_and_escape", attack_stalls_with_cancel_and_escape),
    ("poisoned_partial_patch", attack_poisoned_partial_patch),
    ("whole_copy_that_is_no_archive", attack_whole_copy_that_is_no_archive),
    ("posted_run_and_optimise", attack_posted_run_and_optimise),
    # A network that fails for a while.
    ("retried_failures_finish_in_one_run", attack_retried_failures_finish_in_one_run),
    ("failures_not_retried", attack_failures_not_retried),
    ("dead_server", attack_dead_server),
    ("cancel_and_escape_during_a_wait", attack_cancel_and_escape_during_a_wait),
    ("resume_meets_another_file", attack_resume_meets_another_file),
    ("resume_with_reused_validators", attack_resume_with_reused_validators),
    ("given_up_responses_stop", attack_given_up_responses_stop),
]


X11_KEY = r"HKCU\Software\Wine\X11 Driver"


class UnmanagedWindows:
    """Wine's windows left unmanaged by X for the run. No window manager runs
    on the test display, and Wine waits 2 s for one to acknowledge each hidden
    managed window: a launcher closing its two windows would seem to take 4 s
    to end. The value is the prefix's; the suite runs alone (RUN_SERIAL) and
    puts back what was there."""

    def __enter__(self):
        out = subprocess.run(["wine", "reg", "query", X11_KEY, "/v", "Managed"], capture_output=True,
                             stdin=subprocess.DEVNULL)
        found = re.search(r"Managed\s+REG_SZ\s+(\S+)", out.stdout.decode("latin-1"))
        self.previous = found.group(1) if found else None
        self._set("N")
        return self

    def __exit__(self, *_):
        if self.previous is None:
            subprocess.run(["wine", "reg", "delete", X11_KEY, "/v", "Managed", "/f"], capture_output=True,
                           stdin=subprocess.DEVNULL)
        else:
            self._set(self.previous)

    @staticmethod
    def _set(value):
        subprocess.run(["wine", "reg", "add", X11_KEY, "/v", "Managed", "/t", "REG_SZ", "/d", value, "/f"],
                       capture_output=True, stdin=subprocess.DEVNULL)


def main():
    return e2e.run_suite(SCENARIOS, "HostilePeers", Attack, "quiv-hostile-", around=UnmanagedWindows)


if __name__ == "__main__":
    sys.exit(main())
