#!/usr/bin/env python3
"""End-to-end runs of the launcher under Wine: the reference update server on
loopback port 3115, a real nginx serving the update files, fixture archives
made with cvftool, the test game as the game executable, and a watcher that
records the launcher's message boxes and presses OK.

Each scenario prepares a fresh game directory, runs QuivUpdater.exe one or more
times, and checks the files, main.cvf (through cvftool), VeltoBrask.ini,
win.ini in the Wine prefix, the log, the message boxes and what the game
received. Results go into a GoogleTest-style XML report, one case a scenario.

  update_scenarios.py --win32 DIR --host DIR --report FILE [--only NAME...] [--keep]

Needs WINEPREFIX and DISPLAY (scripts/test provides both)."""
import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
NGINX_SH = HERE.parent / "update" / "nginx.sh"
UPDATE_PORT = 3115
TOKEN1, TOKEN2, GAME_ARG = "abc", "defghijklmnop", "7"

# Message slots as the fixture archive holds them (English set, Language 1).
SLOTS = {
    0: "slot0 game missing", 1: "slot1 patch unusable", 2: "slot2 merge failed",
    4: "slot4 internet error on %s", 5: "slot5 code %u", 6: "slot6 try later", 7: "slot7 end",
    8: "slot8 file not found 100%%", 9: "slot9 applying %s", 10: "slot10 newer version",
    11: "slot11 server unreachable", 12: "slot12 update failed", 13: "slot13 ready",
    14: "slot14 update failed box", 15: "slot15 optimise now?", 16: "slot16 downloading",
    17: "slot17 all applied 100%%",
    18: "slot18 up to date",
}


class Failure(Exception):
    pass


def file_ci(directory, name):
    """The file of that name in directory, matched regardless of case as
    Windows does (Wine keeps the case a file was created with)."""
    for entry in Path(directory).iterdir():
        if entry.name.lower() == name.lower():
            return entry
    return Path(directory) / name


def check(condition, message):
    if not condition:
        raise Failure(message)


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


def text_table(slots):
    return "// test texts\n" + "".join(f"{n}\t{t}\n" for n, t in sorted(slots.items()))


class Tools:
    def __init__(self, win32, host):
        self.win32, self.host = Path(win32), Path(host)
        self.launcher = self.win32 / "QuivUpdater.exe"
        self.game = self.win32 / "_____Brask.exe"
        self.boxwatch = self.win32 / "boxwatch.exe"
        self.server = self.host / "quiv-update-server"
        self.cvftool = self.host / "cvftool"
        if not (self.server.exists() and self.cvftool.exists()) and (self.host / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "--build", str(self.host), "--target", "quiv-update-server", "cvftool"],
                           stdout=subprocess.DEVNULL)
        for tool in (self.launcher, self.game, self.boxwatch, self.server, self.cvftool):
            check(tool.exists(), f"missing {tool} (build the host and win32 presets first)")

    def cvf(self, *args, check_status=True):
        result = subprocess.run([str(self.cvftool), *map(str, args)], capture_output=True, text=True)
        if check_status and result.returncode != 0:
            raise Failure(f"cvftool {' '.join(map(str, args))}: {result.returncode} {result.stderr}")
        return result

    def make_archive(self, path, files, work):
        """files: {archive path with '/': bytes or str}."""
        tree = Path(tempfile.mkdtemp(dir=work, prefix="tree-"))
        for name, content in files.items():
            target = tree / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content.encode() if isinstance(content, str) else content)
        if path.exists():
            path.unlink()
        self.cvf("create", path)
        self.cvf("add", path, f"{tree}/.")
        shutil.rmtree(tree)

    def archive_text(self, archive, name):
        """An entry's text, inflated by cvftool; None when it is not there."""
        out = Path(tempfile.mkdtemp(prefix="extract-"))
        try:
            result = self.cvf("extract", "-C", out, archive, name, check_status=False)
            target = out / Path(name).name  # extract puts a file under its own name
            if result.returncode != 0 or not target.is_file():
                return None
            return target.read_text(errors="replace")
        finally:
            shutil.rmtree(out, ignore_errors=True)


class Nginx:
    def __init__(self, work, root, rate=0):
        self.work, self.root = Path(work), Path(root)
        out = subprocess.run(["bash", "-c", f'source "{NGINX_SH}"; quiv_nginx_start "$1" "$2" "$3"', "nginx",
                              str(self.work), str(self.root), str(rate)], capture_output=True, text=True)
        check(out.returncode == 0, "nginx did not start: " + out.stderr)
        self.port = int(out.stdout.strip())

    def stop(self):
        subprocess.run(["bash", "-c", f'source "{NGINX_SH}"; quiv_nginx_stop "$1"', "nginx", str(self.work)])

    def requests(self):
        log = self.work / "access.log"
        return log.read_text(errors="replace").splitlines() if log.exists() else []


class Scenario:
    """One fresh game directory with its servers."""

    def __init__(self, tools, base, name, keep):
        self.tools, self.name = tools, name
        self.dir = Path(base) / name
        if self.dir.exists():
            shutil.rmtree(self.dir)
        self.game = self.dir / "game"
        self.www = self.dir / "www"
        self.update = self.www / "update"
        for d in (self.game, self.update):
            d.mkdir(parents=True)
        self.nginx = None
        self.server = None
        self.keep = keep
        self.runs = 0
        self.game_exe_bytes = tools.game.read_bytes()
        self.win_ini = Path(os.environ["WINEPREFIX"]) / "drive_c" / "windows" / "win.ini"

    # --- the game directory -------------------------------------------------
    def prepare_game(self, version=345, settings=None, with_game=True, extra_files=None):
        shutil.copy(self.tools.launcher, self.game / "QuivUpdater.exe")
        if with_game:
            (self.game / "_____Brask.exe").write_bytes(self.game_exe_bytes + b"old game")
        files = {"UpdaterMsg.dat": text_table({13: "기본 slot13"}), "UpdaterMsg_eng.dat": text_table(SLOTS),
                 "UpdaterOptionText.dat": "0\t[A]\n", "UpdaterOptionText_eng.dat": "0\t[A]\n",
                 "data/a.txt": "old a\n", "b.txt": "old b\n"}
        files.update(extra_files or {})
        self.tools.make_archive(self.game / "main.cvf", files, self.dir)
        if settings is None:
            settings = f"[QUIV]\r\nversion={version}\r\nshadow=1\r\nscreen=2\r\nsysmouse=0\r\n"
        if settings is not False:
            (self.game / "VeltoBrask.ini").write_text(settings, encoding="latin-1")
        self.clear_win_ini()

    def clear_win_ini(self):
        if not self.win_ini.exists():
            return
        # Bytes as they are: the file is in the prefix's code page.
        text = self.win_ini.read_text(encoding="latin-1")
        text = re.sub(r"(?ims)^\[QUIV\][^\[]*", "", text)
        self.win_ini.write_text(text, encoding="latin-1")

    def win_ini_version(self):
        if not self.win_ini.exists():
            return None
        m = re.search(r"(?ims)^\[QUIV\][^\[]*?^Version=([^\r\n]*)", self.win_ini.read_text(errors="replace"))
        return m.group(1) if m else None

    def settings(self):
        path = self.game / "VeltoBrask.ini"
        if not path.exists():
            return {}
        values = {}
        for line in path.read_text(errors="replace").splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                values[key.strip().lower()] = value.strip()
        return values

    def serve_patch(self, name, files):
        path = self.update / name.replace("\\", "/")
        path.parent.mkdir(parents=True, exist_ok=True)
        self.tools.make_archive(path, files, self.dir)
        return path.read_bytes()

    def serve_file(self, name, content):
        path = self.update / name.replace("\\", "/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return content

    # --- servers ------------------------------------------------------------
    def start_nginx(self, rate=0):
        self.nginx = Nginx(self.dir / "nginx", self.www, rate)
        return self.nginx.port

    def stop_nginx(self):
        if self.nginx:
            self.nginx.stop()

    def start_server(self, manifest_body, version_line=""):
        port = self.nginx.port if self.nginx else 80
        manifest = self.dir / "manifest"
        manifest.write_text(encoding="utf-8", data=f"http-host 127.0.0.1\nhttp-port {port}\nfiles www/update\n{version_line}\n"
                            + manifest_body)
        self.serve_manifest(manifest)

    def serve_manifest(self, manifest):
        """Starts the update server on a manifest file and waits until it listens."""
        port_file = self.dir / "server.port"
        port_file.unlink(missing_ok=True)
        self.server = subprocess.Popen(
            [str(self.tools.server), "--manifest", str(manifest), "--listen", f"127.0.0.1:{UPDATE_PORT}",
             "--log", str(self.dir / "server.log"), "--port-file", str(port_file)],
            stdout=subprocess.DEVNULL, stderr=open(self.dir / "server.err", "w"))
        for _ in range(100):
            if port_file.exists() or self.server.poll() is not None:
                break
            time.sleep(0.05)
        check(port_file.exists(), "update server did not start: " + (self.dir / "server.err").read_text())

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(10)
        self.server = None

    def server_log(self):
        path = self.dir / "server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    # --- running the launcher -----------------------------------------------
    def run_launcher(self, args=(TOKEN1, TOKEN2, GAME_ARG), timeout=120, during=None):
        """Runs the launcher to its end; during(self) runs while it does.
        Returns (exit status, boxes log lines)."""
        self.runs += 1
        boxes = self.dir / f"boxes{self.runs}.log"
        for suffix in ("", ".stop", ".cmd"):
            Path(str(boxes) + suffix).unlink(missing_ok=True)
        boxes.write_text("")
        report = self.game / "TestGameReport.txt"
        report.unlink(missing_ok=True)
        watcher = subprocess.Popen(["wine", str(self.tools.boxwatch), "QuivUpdater.exe", winpath(boxes),
                                    str(timeout + 30)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL)
        launcher = subprocess.Popen(["wine", "QuivUpdater.exe", *args], cwd=self.game, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.launcher_process = launcher
        self.boxes_path = boxes
        self.launcher = launcher  # for during(), which may wait for it itself
        try:
            if during:
                during(self)
            status = launcher.wait(timeout)
        except subprocess.TimeoutExpired:
            launcher.kill()
            raise Failure(f"the launcher did not end within {timeout} s; boxes: {boxes.read_text()}")
        finally:
            # The game may still be finishing its report.
            for _ in range(100):
                if not report.exists() or "close sent" in report.read_text(errors="replace"):
                    break
                time.sleep(0.05)
            Path(str(boxes) + ".stop").write_text("")
            try:
                watcher.wait(15)
            except subprocess.TimeoutExpired:
                watcher.kill()
        return status, boxes.read_text(errors="replace").splitlines()

    def wait_for(self, predicate, what, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what}; log:\n{self.log_text()}")

    def close_after_failure(self):
        """Waits for the failure box, then presses Cancel until the launcher
        closes (while the box is up the download still counts as running, and
        Cancel only asks it to stop)."""
        self.wait_for(lambda: any("slot14" in b for b in self.boxes_now()), "the failure to be shown")
        for _ in range(20):
            time.sleep(0.5)
            if "Cancel Launcher" in self.log_lines():
                return
            self.command("cancel")
        raise Failure("the launcher did not close on Cancel")

    def command(self, word):
        Path(str(self.boxes_path) + ".cmd").write_text(word)

    def boxes_now(self):
        return self.boxes_path.read_text(errors="replace").splitlines()

    def log_text(self):
        path = self.game / "QuivLauncher.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def log_lines(self):
        return [line.split(" : ", 1)[1] if " : " in line else line for line in self.log_text().splitlines()]

    def game_report(self):
        path = self.game / "TestGameReport.txt"
        if not path.exists():
            return {}
        return dict(line.split(": ", 1) for line in path.read_text(errors="replace").splitlines() if ": " in line)

    def finish(self, passed):
        self.stop_server()
        self.stop_nginx()
        if passed and not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# --- checks shared by the scenarios -------------------------------------------

def check_log_in_order(scenario, expected):
    lines = scenario.log_lines()
    position = 0
    for wanted in expected:
        while position < len(lines) and lines[position] != wanted:
            position += 1
        check(position < len(lines), f"log line {wanted!r} missing or out of order; log:\n{scenario.log_text()}")
        position += 1


def check_no_log(scenario, unwanted):
    for line in scenario.log_lines():
        for text in unwanted:
            check(text not in line, f"unexpected log line {line!r}")


def check_boxes(boxes, expected):
    texts = [line.split(" | ", 1)[1] if " | " in line else "" for line in boxes if line.startswith("box: ")]
    check(texts == expected, f"message boxes {texts!r}, expected {expected!r}")


def check_handoff(scenario, version):
    report = scenario.game_report()
    check(report.get("launch token") == "accepted", f"game report: {report}")
    check(report.get("version") == str(version), f"game got version {report.get('version')}, expected {version}")
    check(report.get("game argument") == GAME_ARG, f"game report: {report}")
    check(report.get("token request result") == "ready", f"game report: {report}")
    check(report.get("token1") == TOKEN1 and report.get("token2") == TOKEN2[:12], f"tokens: {report}")
    check(report.get("block tail") == "zero" and report.get("close sent") == "yes", f"game report: {report}")
    check(TOKEN2[:12] not in scenario.log_text() and "defghijk" not in scenario.log_text(),
          "a token reached the log")


def check_archive_unchanged(scenario):
    tools = scenario.tools
    check(tools.archive_text(scenario.game / "main.cvf", "data/a.txt") == "old a\n", "main.cvf data/a.txt changed")
    check(tools.archive_text(scenario.game / "main.cvf", "b.txt") == "old b\n", "main.cvf b.txt changed")
    tools.cvf("verify", scenario.game / "main.cvf")


# --- scenarios ----------------------------------------------------------------

def scenario_up_to_date(s):
    s.prepare_game(version=347)
    s.start_nginx()
    s.start_server("release 346\n  marker 346\nrelease 347\n  marker 347\n")

    def close_when_run_enabled(s):
        s.wait_for(lambda: "run: enabled" in s.boxes_now(), "the Run button to be enabled")
        s.command("cancel")

    # Without a game argument the launcher waits for the player: Run is
    # enabled, and Cancel closes it.
    status, boxes = s.run_launcher(args=(), during=close_when_run_enabled)
    check_boxes(boxes, [])
    check_log_in_order(s, ["Launcher", "Connect to UpdaterServer", "Version Check1", "Cancel Launcher"])
    check_no_log(s, ["Version Check2", "Ready Update", "DownLoad"])
    check(s.settings().get("version") == "347", "settings version changed")
    check(s.win_ini_version() is None, "win.ini written although nothing was updated")
    check("version 347: current" in s.server_log(), s.server_log())
    check_archive_unchanged(s)
    check(not s.nginx.requests(), "HTTP requests although up to date")

    # With a game argument the game starts by itself, at the installed version.
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check_handoff(s, 347)


def scenario_options_after_update(s):
    # A main.cvf with dead space: b.txt replaced once.
    s.prepare_game(version=347, settings="[QUIV]\r\nversion=347\r\nscreen=4\r\nwindowmode=5\r\nBGMSound=2\r\n"
                                         "shadow=3\r\nLanguage=1\r\n")
    replacement = s.dir / "b.txt"
    replacement.write_text("new b\n")
    s.tools.cvf("add", "-f", s.game / "main.cvf", replacement)
    before = s.tools.cvf("verify", s.game / "main.cvf").stdout
    check(" 0 dead" not in before, "the fixture has no dead space: " + before)
    s.start_nginx()
    s.start_server("release 347\n  marker 347\n")

    def use_options(s):
        s.wait_for(lambda: "run: enabled" in s.boxes_now(), "the Run button to be enabled")
        s.command("options")
        s.wait_for(lambda: "options: open" in s.boxes_now(), "the options dialog")
        s.command("optimize")
        s.wait_for(lambda: any("sucessfully Optimized!" in b for b in s.boxes_now()), "the optimise result")
        s.command("options-ok")
        s.wait_for(lambda: "options: closed" in s.boxes_now(), "the options dialog to close")
        s.command("cancel")

    status, boxes = s.run_launcher(args=(), during=use_options)
    check_boxes(boxes, ["slot15 optimise now?", "sucessfully Optimized!"])
    check(status == 0, f"launcher exit status {status}")
    # OK writes every key the dialog shows, each as the dialog read it.
    settings = s.settings()
    expected = {"version": "347", "screen": "4", "windowmode": "1", "bgmsound": "2", "effectsound": "3",
                "sysmouse": "1", "shadow": "-1", "effect": "1", "gametype": "0", "language": "1"}
    for key, value in expected.items():
        check(settings.get(key) == value, f"settings {key}={settings.get(key)!r}, expected {value!r}")
    after = s.tools.cvf("verify", s.game / "main.cvf").stdout
    check(" 0 dead" in after, "dead space left after optimising: " + after)
    check(s.tools.archive_text(s.game / "main.cvf", "b.txt") == "new b\n", "main.cvf b.txt after optimising")
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "old a\n", "main.cvf data/a.txt changed")
    check(not (s.game / "Optimized.sfs").exists(), "Optimized.sfs left behind")


def scenario_full_update(s):
    s.prepare_game(version=345)
    s.start_nginx()
    p346 = s.serve_patch("patch0346.cvf", {"UpdaterMsg_eng.dat": text_table({**SLOTS, 13: "patched ready"}),
                                           "data/a.txt": "new a 346\n", "data/new/c.txt": "c\n"})
    s.serve_patch("data2\\p347.cvf", {"b.txt": "new b 347\n"})
    exe = s.serve_file("new_____brask.exe", s.game_exe_bytes + b"new game")
    dat = s.serve_file("VeltoBrask.dat", b"game data " * 500)
    s.serve_file("VeltoBrask.ini", b"[QUIV]\r\nversion=1\r\nshadow=2\r\nscreen=7\r\nsysmouse=0\r\n")
    # data2\p347.cvf has the number 2347: the digits of its directory count too.
    s.start_server("release 346\n  file patch0346.cvf\n  marker 346\n"
                   "release 2347\n  file data2\\p347.cvf\n  file new_____brask.exe\n  file VeltoBrask.dat\n"
                   "  file VeltoBrask.ini\n", version_line="version 2347")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check_log_in_order(s, [
        "Connect to UpdaterServer", "Version Check1", "Version Check2",
        "Update File Name : patch0346.cvf", "Update File Name : 346", "Update File Name : data2\\p347.cvf",
        "Update File Name : new_____brask.exe", "Update File Name : VeltoBrask.dat",
        "Update File Name : VeltoBrask.ini", "Ready Update", "Connect To UpdaterServer", "DownLoad",
        "Down Loading patch0346.cvf", "VerSion Up1", "Down Loading data2\\p347.cvf",
        "Down Loading new_____brask.exe", "Down Loading VeltoBrask.dat", "Down Loading VeltoBrask.ini",
        "Find VeltoBrask.ini", "Save VerSion2", "Start VeltoBrask!!!"])
    main = s.game / "main.cvf"
    t = s.tools
    check(t.archive_text(main, "data/a.txt") == "new a 346\n", "patch 346 not merged")
    check(t.archive_text(main, "data/new/c.txt") == "c\n", "patch 346 directory not merged")
    check(t.archive_text(main, "b.txt") == "new b 347\n", "patch 2347 not merged")
    check("patched ready" in (t.archive_text(main, "UpdaterMsg_eng.dat") or ""), "text table not replaced")
    t.cvf("verify", main)
    check(not (s.game / "patch0346.cvf").exists() and not (s.game / "data2" / "p347.cvf").exists(),
          "merged patches not deleted")
    check(file_ci(s.game, "_____brask.exe").read_bytes() == exe, "new game executable not in place")
    check(not (s.game / "new_____brask.exe").exists(), "downloaded executable kept its name")
    check((s.game / "VeltoBrask.dat").read_bytes() == dat, "data file not in place")
    settings = s.settings()
    check(settings.get("version") == "2347", f"settings {settings}")
    check(settings.get("screen") == "7" and settings.get("shadow") == "2", f"new settings file not used: {settings}")
    check(s.win_ini_version() == "2347", f"win.ini Version {s.win_ini_version()}")
    check_handoff(s, 2347)
    check(len([r for r in s.nginx.requests() if "GET /update/" in r]) == 5, "\n".join(s.nginx.requests()))
    check(all(" HTTP/1.0\" 200 " in r for r in s.nginx.requests()), "\n".join(s.nginx.requests()))


def scenario_resume(s):
    s.prepare_game(version=345)
    s.start_nginx()
    patch = s.serve_patch("patch0346.cvf", {"data/a.txt": "resumed a\n" * 300, "big.bin": os.urandom(20000)})
    (s.game / "patch0346.cvf").write_bytes(patch[:1000])
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "resumed a\n" * 300, "not merged")
    check_no_log(s, ["Restart DownLoad", "Damaged Patch"])
    check(s.settings().get("version") == "346" and s.win_ini_version() == "346", "versions")
    check_handoff(s, 346)

    # A copy that is already whole is not requested again.
    s.prepare_game(version=345)
    (s.game / "patch0346.cvf").write_bytes(patch)
    before = len(s.nginx.requests())
    s.run_launcher()
    check(len(s.nginx.requests()) == before, "a whole local copy was requested again")
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "resumed a\n" * 300, "not merged")


def scenario_http_stops(s):
    s.prepare_game(version=345)
    s.start_nginx(rate=100000)
    patch = s.serve_patch("patch0346.cvf", {"big.bin": os.urandom(600000)})
    s.start_server("release 346\n  file patch0346.cvf\n")
    partial = s.game / "patch0346.cvf"

    def stop_http_midway(s):
        s.wait_for(lambda: partial.exists() and partial.stat().st_size > 50000, "the transfer to be under way")
        s.stop_nginx()
        s.close_after_failure()

    status, boxes = s.run_launcher(during=stop_http_midway)
    check(any("slot14 update failed box" in b for b in boxes), f"boxes {boxes}")
    check_log_in_order(s, ["Down Loading patch0346.cvf", "Cancel Launcher"])
    check(any(l.startswith("DownLoad Failed") for l in s.log_lines()), s.log_text())
    check(0 < partial.stat().st_size < len(patch), f"partial copy of {partial.stat().st_size} bytes")
    check_archive_unchanged(s)
    check(s.settings().get("version") == "345", "version changed by a failed run")

    s.start_nginx()
    s.stop_server()
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check(s.tools.archive_text(s.game / "main.cvf", "big.bin") is not None, "not merged on the second run")
    check(not partial.exists(), "patch not deleted")
    check(s.settings().get("version") == "346", "version")
    check_handoff(s, 346)


def scenario_not_found(s):
    s.prepare_game(version=345)
    s.start_nginx()
    s.serve_patch("patch0347.cvf", {"b.txt": "never\n"})
    s.start_server("release 346\n  file missing0346.cvf 5000\nrelease 347\n  file patch0347.cvf\n")

    status, boxes = s.run_launcher(during=Scenario.close_after_failure)
    check_boxes(boxes, ["slot8 file not found 100%", "slot14 update failed box"])
    check_log_in_order(s, ["Down Loading missing0346.cvf", "Not Found Updater File",
                           "DownLoad Failed : missing0346.cvf", "Cancel Launcher"])
    check_no_log(s, ["Down Loading patch0347.cvf"])
    check_archive_unchanged(s)
    check(s.settings().get("version") == "345" and s.win_ini_version() is None, "versions changed")
    check(not s.game_report(), "game started after a failed update")


def scenario_cancel(s):
    s.prepare_game(version=345)
    s.start_nginx(rate=50000)
    patch = s.serve_patch("patch0346.cvf", {"big.bin": os.urandom(400000)})
    s.start_server("release 346\n  file patch0346.cvf\n")
    partial = s.game / "patch0346.cvf"

    def cancel_midway(s):
        s.wait_for(lambda: partial.exists() and partial.stat().st_size > 20000, "the transfer to be under way")
        s.command("cancel")
        s.close_after_failure()

    status, boxes = s.run_launcher(during=cancel_midway)
    check_boxes(boxes, ["slot14 update failed box"])
    check_log_in_order(s, ["Down Loading patch0346.cvf", "Cancel Update", "Updater Cancel!!!!",
                           "DownLoad Failed : patch0346.cvf", "Cancel Launcher"])
    check(0 < partial.stat().st_size < len(patch), "partial copy")
    check_archive_unchanged(s)
    check(s.settings().get("version") == "345", "version")


def scenario_close_during_download(s):
    # Escape during a slow transfer: the launcher ends at once, quietly; the
    # partial patch stays and the next run finishes the job.
    s.prepare_game(version=345)
    s.start_nginx(rate=20000)
    patch = s.serve_patch("patch0346.cvf", {"big.bin": os.urandom(400000)})
    s.start_server("release 346\n  file patch0346.cvf\n")
    partial = s.game / "patch0346.cvf"
    timing = {}

    def escape_midway(s):
        s.wait_for(lambda: partial.exists() and partial.stat().st_size > 20000, "the transfer to be under way")
        s.command("escape")
        timing["escape"] = time.time()

    status, boxes = s.run_launcher(during=escape_midway, timeout=60)
    took = time.time() - timing["escape"]
    print(f"  the launcher ended {took:.2f} s after Escape", flush=True)
    check_boxes(boxes, [])
    check_no_log(s, ["DownLoad Failed2", "Save VerSion2"])
    check(0 < partial.stat().st_size < len(patch), "partial copy")
    check_archive_unchanged(s)
    check(s.settings().get("version") == "345", "version")
    check(not s.game_report(), "game started")

    s.stop_nginx()
    s.start_nginx()
    s.stop_server()
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check(s.tools.archive_text(s.game / "main.cvf", "big.bin") is not None, "not merged on the next run")
    check_handoff(s, 346)


def stop_transfer_midway(s, partial, at):
    s.wait_for(lambda: partial.exists() and partial.stat().st_size > at, "the transfer to be under way")
    s.stop_nginx()
    s.close_after_failure()


def scenario_resume_with_range(s):
    # A transfer cut by the server is resumed with a range request guarded by
    # nginx's ETag: only the missing bytes (and the overlap) come, as a 206.
    s.prepare_game(version=345)
    s.start_nginx(rate=100000)
    patch = s.serve_patch("patch0346.cvf", {"big.bin": os.urandom(600000)})
    s.start_server("release 346\n  file patch0346.cvf\n")
    partial = s.game / "patch0346.cvf"
    s.run_launcher(during=lambda s: stop_transfer_midway(s, partial, 50000))
    kept = partial.stat().st_size
    validator = (s.game / "patch0346.cvf.resume").read_text()
    check(0 < kept < len(patch) and validator.startswith('"'), f"partial {kept} bytes, validator {validator!r}")

    s.start_nginx()
    s.stop_server()
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check_no_log(s, ["Restart DownLoad"])
    timed = [line.split() for line in (s.nginx.work / "timed.log").read_text().splitlines() if "patch0346" in line]
    check(len(timed) == 1 and timed[0][-3] == "206", f"nginx saw {timed}")
    sent = int(timed[0][-2])
    # The missing bytes, and an overlap of up to 64 KiB before them, compared
    # with the copy here before anything is appended.
    overlap = min(kept, 64 * 1024)
    check(sent == len(patch) - kept + overlap, f"{sent} bytes sent for {len(patch) - kept} missing")
    print(f"  resumed: {sent} of {len(patch)} bytes transferred", flush=True)
    check(s.tools.archive_text(s.game / "main.cvf", "big.bin") is not None, "not merged")
    check(not (s.game / "patch0346.cvf.resume").exists(), "validator left behind")
    check_handoff(s, 346)


def scenario_resume_cannot_splice(s):
    # The server's patch changes between two runs (same name, same size): the
    # partial copy of the first one is not completed from the second.
    s.prepare_game(version=345)
    s.start_nginx(rate=100000)
    first = s.serve_patch("patch0346.cvf", {"data/a.txt": "release one\n", "big.bin": os.urandom(600000)})
    s.start_server("release 346\n  file patch0346.cvf\n")
    partial = s.game / "patch0346.cvf"
    s.run_launcher(during=lambda s: stop_transfer_midway(s, partial, 50000))
    check(0 < partial.stat().st_size < len(first), "partial copy")

    served = s.update / "patch0346.cvf"
    tree = {"data/a.txt": "release two\n"}
    s.tools.make_archive(served, tree, s.dir)
    second = served.read_bytes()
    # Padded to the first one's size and given another time, so that only the
    # validator tells them apart.
    second += b"\0" * (len(first) - len(second))
    served.write_bytes(second)
    os.utime(served, (time.time() + 5, time.time() + 5))
    s.start_nginx()
    s.stop_server()
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_log_in_order(s, ["Down Loading patch0346.cvf", "Restart DownLoad : patch0346.cvf"])
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "release two\n", "not the server's patch")
    check(s.tools.archive_text(s.game / "main.cvf", "big.bin") is None, "a piece of the first release was merged")
    s.tools.cvf("verify", s.game / "main.cvf")


def scenario_unreachable(s):
    s.prepare_game(version=345)
    status, boxes = s.run_launcher()
    check_boxes(boxes, ["slot11 server unreachable"])
    check_log_in_order(s, ["Launcher", "DiConnect UpdaterServer"])
    check_no_log(s, ["Connect to UpdaterServer"])
    check((s.game / "exception.log").read_text().strip() == "Connect Failed1", "exception.log")
    check(not s.game_report(), "game started")


def scenario_hostile_names(s):
    s.start_nginx()
    s.serve_file("ok.dat", b"fine\n")
    s.serve_file("../outside.txt".replace("../", ""), b"outside\n")
    hostile = ["..\\outside.txt", "C:\\outside.txt", "\\outside.txt", "sub\\\\outside.txt", "sub\\..\\..\\outside.txt",
               "NUL", "x:stream"]
    for name in hostile:
        s.prepare_game(version=345)
        s.stop_server()
        s.start_server(f"release 346\n  file ok.dat\n  file {name} 8\n")

        status, boxes = s.run_launcher(during=Scenario.close_after_failure)
        check_boxes(boxes, ["slot14 update failed box"])
        check_log_in_order(s, ["Ready Update", "DownLoad", "Cancel Launcher"])
        check(any(l.startswith("Refused File Name : ") for l in s.log_lines()), f"{name}: {s.log_text()}")
        check_no_log(s, ["Down Loading"])
        check(not (s.game / "ok.dat").exists(), f"{name}: a file changed although the list was refused")
        check(not (s.dir / "outside.txt").exists() and not Path("/outside.txt").exists(), f"{name} escaped")
        check(s.settings().get("version") == "345", "version changed")
    check(not [r for r in s.nginx.requests() if "GET" in r], "requests were made for a refused list")


def set_record_field(data, name, field, value):
    """Writes a 32-bit field of the record named name (unique in the
    archive): kind 0, stored size 260, unpacked size 264, listing 268."""
    at = data.find(b"\x01\0\0\0" + name.encode() + b"\0")  # a file record: kind 1, then the name
    check(at >= 0, f"no record {name}")
    record = at
    data[record + field:record + field + 4] = value.to_bytes(4, "little")
    return int.from_bytes(data[record + 260:record + 264], "little")


def scenario_patch_with_tolerated_quirks(s):
    # What the merge skips or ignores does not make a patch damaged: an entry
    # with no stored bytes, two bytes after a zlib stream, a file record with
    # a listing offset. The patch merges, once, and main.cvf stays sound.
    s.prepare_game(version=345)
    s.start_nginx()
    patch = bytearray(s.serve_patch("patch0346.cvf", {"data/a.txt": "patched a\n", "empty.bin": "lost\n",
                                                      "trail.txt": "trailing\n", "child.txt": "child\n"}))
    set_record_field(patch, "empty.bin", 260, 0)
    at = patch.find(b"\x01\0\0\0trail.txt\0")
    stored = int.from_bytes(patch[at + 260:at + 264], "little")
    set_record_field(patch, "trail.txt", 260, stored + 2)
    patch += b"\0\0"  # the two bytes, should trail.txt's stream be the last thing in the file
    set_record_field(patch, "child.txt", 268, 12)
    s.serve_file("patch0346.cvf", bytes(patch))
    check(s.tools.cvf("verify", s.update / "patch0346.cvf", check_status=False).returncode != 0,
          "the quirks are not there: a strict verify passes")
    s.start_server("release 346\n  file patch0346.cvf\n")
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check_no_log(s, ["Damaged Patch"])
    check(any(l.startswith("Unusual Patch : patch0346.cvf (") for l in s.log_lines()), s.log_text())
    main = s.game / "main.cvf"
    check(s.tools.archive_text(main, "data/a.txt") == "patched a\n", "not merged")
    check(s.tools.archive_text(main, "trail.txt") == "trailing\n", "the trailing-bytes entry")
    check(s.tools.archive_text(main, "child.txt") == "child\n", "the entry with a listing offset")
    s.tools.cvf("verify", main)
    check(not (s.game / "patch0346.cvf").exists(), "the merged patch was not deleted")
    check_handoff(s, 346)


def scenario_damaged_patch(s):
    s.prepare_game(version=345)
    s.start_nginx()
    good = s.serve_patch("patch0346.cvf", {"data/a.txt": "patched a\n"})
    damaged = bytearray(good)
    damaged[-8:] = b"\xff" * 8  # the stored stream of the last entry no longer inflates
    s.serve_file("patch0346.cvf", bytes(damaged))
    s.start_server("release 346\n  file patch0346.cvf\n")

    status, boxes = s.run_launcher(during=Scenario.close_after_failure)
    check_boxes(boxes, ["slot14 update failed box"])
    check_log_in_order(s, ["Down Loading patch0346.cvf", "Damaged Patch : patch0346.cvf", "Cancel Launcher"])
    check(not (s.game / "patch0346.cvf").exists(), "damaged patch kept")
    check_archive_unchanged(s)
    check(s.settings().get("version") == "345", "version")

    s.serve_file("patch0346.cvf", good)
    status, boxes = s.run_launcher()
    check_boxes(boxes, [])
    check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "patched a\n", "not merged after repair")
    check_handoff(s, 346)


def scenario_merging_again_is_free(s):
    # A run that stops after its patch was merged and before its version is
    # saved (the launcher killed, or closed by the game's message 1031) leaves
    # version 345: the next run fetches and merges the same patch again, and
    # main.cvf keeps the size one merge gave it.
    s.start_nginx()
    for stop in ("kill", "game-close"):
        s.prepare_game(version=345)
        s.serve_patch("patch0346.cvf", {"data/a.txt": "merged once\n", "big.bin": os.urandom(300000),
                                        "UpdaterMsg_eng.dat": text_table({**SLOTS, 13: "patched ready"})})
        once = s.dir / "once.cvf"
        shutil.copy(s.game / "main.cvf", once)
        s.tools.cvf("merge", s.update / "patch0346.cvf", once)
        merged_size = once.stat().st_size
        # The data file after the patch comes shorter than listed: the run
        # stops there, the patch merged, and waits for the player.
        s.serve_file("VeltoBrask.dat", b"short")
        s.stop_server()
        s.start_server("release 346\n  file patch0346.cvf\n  file VeltoBrask.dat 5000\n")

        def stop_after_the_merge(s):
            s.wait_for(lambda: any("slot14" in b for b in s.boxes_now()), "the failure to be shown")
            if stop == "kill":
                s.launcher_process.kill()
            else:
                s.command(stop)

        s.run_launcher(during=stop_after_the_merge)
        check_log_in_order(s, ["Down Loading patch0346.cvf", "Down Loading VeltoBrask.dat"])
        check_no_log(s, ["Save VerSion2"])
        check(s.settings().get("version") == "345", f"{stop}: version {s.settings().get('version')}")
        check(not (s.game / "patch0346.cvf").exists(), f"{stop}: the merged patch was kept")
        size = (s.game / "main.cvf").stat().st_size
        check(size == merged_size, f"{stop}: main.cvf {size} bytes after the merge, one merge gives {merged_size}")

        s.serve_file("VeltoBrask.dat", b"game data " * 100)
        s.stop_server()
        s.start_server("release 346\n  file patch0346.cvf\n  file VeltoBrask.dat\n")
        status, boxes = s.run_launcher()
        check_boxes(boxes, [])
        check_log_in_order(s, ["Down Loading patch0346.cvf", "Down Loading VeltoBrask.dat", "Save VerSion2"])
        size = (s.game / "main.cvf").stat().st_size
        check(size == merged_size, f"{stop}: main.cvf grew from {merged_size} to {size} bytes merging the patch again")
        s.tools.cvf("verify", s.game / "main.cvf")
        check(s.tools.archive_text(s.game / "main.cvf", "data/a.txt") == "merged once\n", f"{stop}: not merged")
        check(s.settings().get("version") == "346", f"{stop}: version {s.settings().get('version')}")
        check_handoff(s, 346)
        print(f"  {stop} after the merge: main.cvf stays at {merged_size} bytes when the patch is merged again",
              flush=True)


def scenario_failed_settings_transfer(s):
    # The served settings file is shorter than listed: its transfer fails at
    # the end. The old settings must still be there, version and all.
    s.prepare_game(version=345)
    s.start_nginx()
    s.serve_file("VeltoBrask.ini", b"[QUIV]\r\nscreen=7\r\n")
    s.start_server("release 346\n  file VeltoBrask.ini 5000\n")
    status, boxes = s.run_launcher(during=Scenario.close_after_failure)
    check_boxes(boxes, ["slot14 update failed box"])
    check_log_in_order(s, ["Down Loading VeltoBrask.ini", "DownLoad Failed : VeltoBrask.ini", "Cancel Launcher"])
    settings = s.settings()
    check(settings.get("version") == "345" and settings.get("screen") == "2", f"settings damaged: {settings}")
    check(not any(p.name.endswith(".part") for p in s.game.iterdir()), "a side file was left behind")


def scenario_options_as_the_update_finishes(s):
    # The player presses Options again and again while two patches are merged:
    # the dialog opens the moment the update is done, and its OK must keep the
    # version the update saved (the options never write the version).
    s.prepare_game(version=345)
    s.start_nginx()
    s.serve_patch("patch0346.cvf", {"data/a.txt": "a 346\n"})
    s.serve_patch("patch0347.cvf", {"b.txt": "b 347\n"})
    s.start_server("release 346\n  file patch0346.cvf\nrelease 347\n  file patch0347.cvf\n")

    def press_options_until_open(s):
        end = time.time() + 90
        while "options: open" not in s.boxes_now():
            check(time.time() < end, "the options dialog never opened; log:\n" + s.log_text())
            if not Path(str(s.boxes_path) + ".cmd").exists():
                s.command("options")
            time.sleep(0.02)
        s.command("options-ok")
        s.wait_for(lambda: "options: closed" in s.boxes_now(), "the options dialog to close")
        s.command("cancel")

    status, boxes = s.run_launcher(args=(), during=press_options_until_open)
    check(status == 0, f"launcher exit status {status}")
    check_log_in_order(s, ["Ready Update", "Save VerSion2", "Cancel Launcher"])
    check(s.settings().get("version") == "347", f"settings version {s.settings().get('version')!r} after OK")
    check(s.tools.archive_text(s.game / "main.cvf", "b.txt") == "b 347\n", "main.cvf b.txt")


SCENARIOS = [
    ("up_to_date", scenario_up_to_date),
    ("options_after_update", scenario_options_after_update),
    ("options_as_the_update_finishes", scenario_options_as_the_update_finishes),
    ("full_update_and_handoff", scenario_full_update),
    ("resume_partial_patch", scenario_resume),
    ("http_server_stops_midway", scenario_http_stops),
    ("file_not_found", scenario_not_found),
    ("cancel_during_download", scenario_cancel),
    ("close_during_download", scenario_close_during_download),
    ("resume_with_range", scenario_resume_with_range),
    ("resume_cannot_splice", scenario_resume_cannot_splice),
    ("update_server_unreachable", scenario_unreachable),
    ("hostile_names", scenario_hostile_names),
    ("damaged_patch", scenario_damaged_patch),
    ("patch_with_tolerated_quirks", scenario_patch_with_tolerated_quirks),
    ("failed_settings_transfer", scenario_failed_settings_transfer),
    ("merging_the_same_patch_again_is_free", scenario_merging_again_is_free),
]


def run_suite(scenarios, suite_name, make_scenario, prefix, around=None, add_arguments=None, configure=None):
    """Parses the command line, runs the scenarios one after the other, each
    with the object make_scenario(tools, work, name, keep) gives (it has a
    dir and a finish(passed)), and writes the report. around: a context
    manager that the whole run happens in; add_arguments(parser): a suite's
    own options; configure(tools, args, work): called once before the first
    scenario."""
    # Stopped from outside (a CTest time-out), the servers still go down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser()
    parser.add_argument("--win32", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--report")
    parser.add_argument("--work")
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--keep", action="store_true")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    for var in ("WINEPREFIX", "DISPLAY"):
        if not os.environ.get(var):
            print(f"{var} is not set", file=sys.stderr)
            return 2
    tools = Tools(args.win32, args.host)
    work = Path(args.work or tempfile.mkdtemp(prefix=prefix))
    work.mkdir(parents=True, exist_ok=True)
    if configure:
        configure(tools, args, work)
    suite = ET.Element("testsuite", name=suite_name)
    failures = 0
    with around() if around else contextlib.nullcontext():
        for name, run in scenarios:
            if args.only and name not in args.only:
                continue
            scenario = make_scenario(tools, work, name, args.keep)
            started = time.time()
            case = ET.SubElement(suite, "testcase", name=name, classname=suite_name)
            passed = False
            try:
                run(scenario)
                passed = True
                print(f"[ PASSED ] {name} ({time.time() - started:.1f} s)", flush=True)
            except Exception as error:  # every scenario runs, whatever one does
                failures += 1
                detail = error.args[0] if isinstance(error, Failure) else traceback.format_exc()
                ET.SubElement(case, "failure", message=str(detail)[:2000]).text = str(detail)
                print(f"[ FAILED ] {name} ({time.time() - started:.1f} s): {detail}\n  kept in {scenario.dir}",
                      flush=True)
            finally:
                case.set("time", f"{time.time() - started:.1f}")
                scenario.finish(passed)
    suite.set("tests", str(len(suite)))
    suite.set("failures", str(failures))
    if args.report:
        root = ET.Element("testsuites", tests=str(len(suite)), failures=str(failures))
        root.append(suite)
        ET.ElementTree(root).write(args.report, encoding="utf-8", xml_declaration=True)
    if not args.keep and failures == 0:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def main():
    return run_suite(SCENARIOS, "UpdateEndToEnd", Scenario, "quiv-e2e-")


if __name__ == "__main__":
    sys.exit(main())
