#!/usr/bin/env python3
"""The launcher killed at spread-out moments of a full update under Wine, each
kill followed by a run against the honest servers that must finish the update:
main.cvf passes cvftool verify and holds exactly the new release, the settings
and win.ini hold the new version, the new game executable is in place and the
game receives its tokens.

  kill_sweep.py --win32 DIR --host DIR [--points N] [--report FILE] [--keep]

The update is slowed down (nginx sends 400 KB/s) so that the kills spread over
the transfers, the merges and the bookkeeping; the first, unkilled run measures
how long it takes. Prints "points tried / archive intact / update finished".
Needs WINEPREFIX and DISPLAY (scripts/test provides both)."""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import update_scenarios as e2e  # noqa: E402

RATE = 400000
RELEASES = ("release 346\n  file patch0346.cvf\n  marker 346\n"
            "release 347\n  file patch0347.cvf\n  file new_____brask.exe\n  file VeltoBrask.dat\n"
            "  file VeltoBrask.ini\n")
NEW_TREE = {"data/a.txt": "a 347\n", "data/new/c.txt": "c 346\n", "b.txt": "b 347\n"}


def publish(s):
    s.serve_patch("patch0346.cvf", {"data/a.txt": "a 346\n", "data/new/c.txt": "c 346\n",
                                    "big346.bin": os.urandom(500000)})
    s.serve_patch("patch0347.cvf", {"data/a.txt": "a 347\n", "b.txt": "b 347\n", "big347.bin": os.urandom(500000)})
    exe = s.serve_file("new_____brask.exe", s.game_exe_bytes + b"new game")
    s.serve_file("VeltoBrask.dat", os.urandom(300000))
    s.serve_file("VeltoBrask.ini", b"[QUIV]\r\nversion=1\r\nshadow=2\r\nscreen=7\r\nsysmouse=0\r\n")
    return exe


def check_finished(s, exe):
    main = s.game / "main.cvf"
    s.tools.cvf("verify", main)
    for name, text in NEW_TREE.items():
        e2e.check(s.tools.archive_text(main, name) == text, f"main.cvf {name}: {s.tools.archive_text(main, name)!r}")
    e2e.check(e2e.file_ci(s.game, "_____brask.exe").read_bytes() == exe, "new game executable not in place")
    settings = s.settings()
    e2e.check(settings.get("version") == "347" and settings.get("screen") == "7", f"settings {settings}")
    e2e.check(s.win_ini_version() == "347", f"win.ini Version {s.win_ini_version()}")
    e2e.check_handoff(s, 347)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser()
    parser.add_argument("--win32", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--points", type=int, default=6)
    parser.add_argument("--report")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tools = e2e.Tools(args.win32, args.host)
    work = Path(tempfile.mkdtemp(prefix="quiv-kill-"))

    # How long an unkilled, slowed-down update takes.
    s = e2e.Scenario(tools, work, "measure", args.keep)
    s.prepare_game(version=345)
    exe = publish(s)
    s.start_nginx(rate=RATE)
    s.start_server(RELEASES)
    started = time.time()
    s.run_launcher()
    duration = time.time() - started
    check_finished(s, exe)
    s.finish(True)

    tried = intact = finished = 0
    failures = []
    for i in range(1, args.points + 1):
        at = duration * i / (args.points + 1)
        s = e2e.Scenario(tools, work, f"kill-{i}", args.keep)
        tried += 1
        try:
            s.prepare_game(version=345)
            exe = publish(s)
            s.start_nginx(rate=RATE)
            s.start_server(RELEASES)

            def kill_at(s, at=at):
                time.sleep(at)
                s.launcher_process.kill()

            s.run_launcher(during=kill_at)
            result = s.tools.cvf("verify", s.game / "main.cvf", check_status=False)
            if result.returncode == 0 or (s.game / "main.cvf.journal").exists():
                intact += 1  # whole, or rolled back by the next open
            s.stop_nginx()
            s.start_nginx()
            s.stop_server()
            s.start_server(RELEASES)
            status, boxes = s.run_launcher()
            e2e.check_boxes(boxes, [])
            check_finished(s, exe)
            finished += 1
            print(f"[ PASSED ] kill at {at:.2f} s", flush=True)
            s.finish(True)
        except Exception as error:  # every point runs
            failures.append((at, str(error)))
            print(f"[ FAILED ] kill at {at:.2f} s: {error}\n  kept in {s.dir}", flush=True)
            s.finish(False)
    print(f"kill sweep under Wine: {tried} points tried / {intact} archive intact / {finished} update finished "
          f"(an unkilled run takes {duration:.1f} s)", flush=True)

    if args.report:
        suite = ET.Element("testsuite", name="KillSweep", tests="1", failures=str(1 if failures else 0))
        case = ET.SubElement(suite, "testcase", name="killed_update_finishes_next_run", classname="KillSweep")
        if failures:
            ET.SubElement(case, "failure", message="; ".join(f"{at:.2f} s: {e}" for at, e in failures)[:2000])
        root = ET.Element("testsuites", tests="1", failures=suite.get("failures"))
        root.append(suite)
        ET.ElementTree(root).write(args.report, encoding="utf-8", xml_declaration=True)
    if not args.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
