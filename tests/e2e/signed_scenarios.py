#!/usr/bin/env python3
"""Signed releases end to end under Wine: two releases published with
quiv-release (patches, a new game executable, a data file and the signed
manifests) are served by nginx and the reference update server, and a
launcher built with the tests' public key updates from them. Then one
scenario per attack on the published files, each ending with nothing of the
attacker's in the game folder and the game not started; a server that holds
releases back, the statement of the latest release expired or missing, a
first run, a change of keys, and a signature's high-s twin.

  signed_scenarios.py --win32 DIR --host DIR --launcher EXE --key PEM [--report FILE] [--only NAME...] [--keep]

Needs WINEPREFIX and DISPLAY (scripts/test provides both)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import update_scenarios as e2e  # noqa: E402
from update_scenarios import check  # noqa: E402

BASE_FILES = {"UpdaterMsg.dat": e2e.text_table({13: "기본 slot13"}), "UpdaterMsg_eng.dat": e2e.text_table(e2e.SLOTS),
              "UpdaterOptionText.dat": "0\t[A]\n", "UpdaterOptionText_eng.dat": "0\t[A]\n",
              "data/a.txt": "old a\n", "b.txt": "old b\n"}


def write_tree(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)


class Publisher:
    """The publisher's side: release trees and quiv-release."""

    def __init__(self, tools, work, key):
        self.tool = tools.host / "quiv-release"
        if not self.tool.exists():
            subprocess.run(["cmake", "--build", str(tools.host), "--target", "quiv-release"], stdout=subprocess.DEVNULL)
        check(self.tool.exists(), f"missing {self.tool}")
        self.work = Path(work)
        # quiv-release takes only a key file no one else may read.
        self.key = self.work / "release-key.pem"
        shutil.copy(key, self.key)
        os.chmod(self.key, 0o600)
        self.game_exe = tools.game.read_bytes()

    def trees(self):
        """The game folder before release 346, after it and after 347, with
        main.cvf unpacked in a folder of that name."""
        root = Path(tempfile.mkdtemp(dir=self.work, prefix="trees-"))
        old, r346, r347 = root / "old", root / "346", root / "347"
        write_tree(old / "main.cvf", BASE_FILES)
        write_tree(old, {"_____Brask.exe": self.game_exe + b"old game"})
        write_tree(r346 / "main.cvf", {**BASE_FILES, "data/a.txt": "a 346\n", "data/new/c.txt": "c 346\n"})
        write_tree(r346, {"_____Brask.exe": self.game_exe + b"old game"})
        write_tree(r347 / "main.cvf", {**BASE_FILES, "data/a.txt": "a 346\n", "data/new/c.txt": "c 346\n",
                                       "b.txt": "b 347\n"})
        write_tree(r347, {"_____Brask.exe": self.game_exe + b"new game 347", "VeltoBrask.dat": b"data 347\n" * 100})
        return old, r346, r347

    def build(self, version, old, new, out, port=None, key=None, extra=()):
        command = [str(self.tool), "build", "--key", str(key or self.key), "--version", str(version),
                   "--from", str(old), "--to", str(new), "--out", str(out), *map(str, extra)]
        if port is not None:
            command += ["--http-host", "127.0.0.1", "--http-port", str(port)]
        result = subprocess.run(command, capture_output=True, text=True)
        check(result.returncode == 0, f"quiv-release build {version}: {result.stderr}")

    def refresh(self, out, days, key=None):
        result = subprocess.run([str(self.tool), "refresh", "--key", str(key or self.key), "--out", str(out),
                                 "--expires-days", str(days)], capture_output=True, text=True)
        check(result.returncode == 0, f"quiv-release refresh: {result.stderr}")

    def other_key(self):
        return self.new_key("other-key")[0]

    def new_key(self, name):
        """A key pair of quiv-release keygen: (private key file, public key)."""
        key = self.work / f"{name}.pem"
        if not key.exists():
            public = subprocess.run([str(self.tool), "keygen", str(key)], capture_output=True, text=True, check=True)
            (self.work / f"{name}.pub").write_text(public.stdout)
        return key, (self.work / f"{name}.pub").read_text().strip()

    def public_key(self):
        """The public key of the tests' key, the one the launcher is built with."""
        der = subprocess.run(["openssl", "pkey", "-in", str(self.key), "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        return der[-65:].hex()


class SignedScenario(e2e.Scenario):
    def publish(self, publisher):
        """Releases 346 and 347 into www/, the game folder at 345."""
        self.publisher = publisher
        self.old, self.r346, self.r347 = publisher.trees()
        port = self.start_nginx()
        shutil.rmtree(self.www)
        publisher.build(346, self.old, self.r346, self.www, port=port)
        publisher.build(347, self.r346, self.r347, self.www)
        self.prepare_game(version=345)
        (self.game / "_____Brask.exe").write_bytes(publisher.game_exe + b"old game")
        self.start_signed_server()

    def start_signed_server(self, offered=None):
        """The update server on the published releases.txt; with offered, on
        a copy of it that offers that version, however newer ones are signed
        (a server that holds launchers back)."""
        releases = self.www / "releases.txt"
        if offered is not None:
            frozen = self.dir / "releases-frozen.txt"
            frozen.write_text(releases.read_text().replace("files update\n", f"files {self.update}\nversion {offered}\n"))
            releases = frozen
        self.serve_manifest(releases)

    def restart_server(self, offered=None):
        self.stop_server()
        self.start_signed_server(offered)

    def release_failures(self):
        return [l[len("Release Check Failed : "):] for l in self.log_lines() if l.startswith("Release Check Failed : ")]

    def served(self, name):
        return self.update / name

    def check_untouched(self, honest_files_applied=False):
        """Nothing of the attacker's: the old game executable, no record, the
        game not started, and, unless the publisher's own files before the
        forged one were applied, main.cvf, the data file and the version as
        they were."""
        main = self.game / "main.cvf"
        self.tools.cvf("verify", main)
        if not honest_files_applied:
            check(self.tools.archive_text(main, "data/a.txt") == "old a\n", "main.cvf data/a.txt changed")
            check(self.tools.archive_text(main, "b.txt") == "old b\n", "main.cvf b.txt changed")
            check(not (self.game / "VeltoBrask.dat").exists(), "the data file was moved into place")
            check(self.settings().get("version") == "345", f"settings version {self.settings().get('version')}")
        exe = e2e.file_ci(self.game, "_____brask.exe").read_bytes()
        check(exe == self.publisher.game_exe + b"old game", "the game executable changed")
        check(not (self.game / "VeltoBrask.release").exists(), "a release record was written")
        check(not self.game_report(), "the game was started")
        for leftover in ("new_____brask.exe", "new_____brask.exe.part", "VeltoBrask.dat.part"):
            check(not (self.game / leftover).exists(), f"{leftover} left behind")

    def refused_run(self, reason=None):
        status, boxes = self.run_launcher(during=e2e.Scenario.close_after_failure)
        failures = [l for l in self.log_lines() if l.startswith("Release Check Failed : ")]
        check(failures or any(l.startswith("DownLoad Failed") for l in self.log_lines()),
              f"the attack was not refused; log:\n{self.log_text()}")
        if reason:
            check(failures and reason in failures[0], f"refusal {failures}, expected one naming {reason!r}")
        check(any("slot14" in b for b in boxes), f"boxes {boxes}")


def close_after_refusal(s):
    """Waits for the box that says the game was not started, then presses
    Cancel until the launcher closes (a press that comes while the run's
    worker is still ending only stops the worker)."""
    s.wait_for(lambda: any("was not started" in b for b in s.boxes_now()), "the refusal")
    for _ in range(20):
        s.command("cancel")
        time.sleep(0.5)
        if "Cancel Launcher" in s.log_lines():
            return
    raise e2e.Failure("the launcher did not close on Cancel")


def wait_until_the_game_is_gone(s):
    """The test game of the last run may still be ending (Wine keeps a
    process a moment after it closed its window); a player's next run comes
    after the game is closed, and only then can its executable be replaced."""
    game = str(s.game.resolve())
    def running():
        for pid in os.listdir("/proc"):
            try:
                if os.readlink(f"/proc/{pid}/cwd") == game and b"brask" in open(f"/proc/{pid}/cmdline", "rb").read().lower():
                    return True
            except OSError:
                continue
        return False
    s.wait_for(lambda: not running(), "the game of the last run to end")


def flip_byte(path, at=None):
    data = bytearray(path.read_bytes())
    at = len(data) // 2 if at is None else at
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


# --- scenarios ----------------------------------------------------------------

def scenario_signed_update(s):
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    e2e.check_log_in_order(s, ["DownLoad", "Release Checked : 347", "Down Loading patch0346.cvf",
                               "Down Loading patch0347.cvf", "Down Loading new_____brask.exe", "Save VerSion2",
                               "Release Record Saved", "Start VeltoBrask!!!"])
    main = s.game / "main.cvf"
    for name, text in {"data/a.txt": "a 346\n", "data/new/c.txt": "c 346\n", "b.txt": "b 347\n"}.items():
        check(s.tools.archive_text(main, name) == text, f"main.cvf {name}")
    check(e2e.file_ci(s.game, "_____brask.exe").read_bytes() == s.publisher.game_exe + b"new game 347", "exe")
    check((s.game / "VeltoBrask.release").read_text().startswith("version 347\ngame "), "release record")
    check(s.settings().get("version") == "347", "version")
    e2e.check_handoff(s, 347)
    requests = s.nginx.requests()
    check("latest-release.statement" in requests[0] and "release-347.manifest" in requests[1],
          f"the statement and the manifest are not fetched before any file: {requests[:3]}")

    # The executable changed on the disk afterwards: the next start refuses it.
    exe = e2e.file_ci(s.game, "_____brask.exe")
    exe.write_bytes(exe.read_bytes() + b" patched by someone")
    status, boxes = s.run_launcher(during=close_after_refusal)
    check(any(l.startswith("Release Check Failed : ") for l in s.log_lines()), s.log_text())
    check(not s.game_report(), "the game was started from a changed executable")


def scenario_replaced_game_executable(s):
    flip_byte(s.served("new_____brask.exe"), at=-1)
    s.refused_run("new_____brask.exe")
    s.check_untouched(honest_files_applied=True)


def scenario_patch_with_a_flipped_byte(s):
    flip_byte(s.served("patch0346.cvf"))
    s.refused_run("patch0346.cvf")
    s.check_untouched()
    check(not (s.game / "patch0346.cvf").exists(), "the forged patch was kept")


def scenario_patch_swapped(s):
    shutil.copy(s.served("patch0347.cvf"), s.served("patch0346.cvf"))
    s.refused_run()
    s.check_untouched()


def scenario_older_manifest(s):
    shutil.copy(s.served("release-346.manifest"), s.served("release-347.manifest"))
    s.refused_run("346")
    s.check_untouched()


def scenario_manifest_of_another_version(s):
    scratch = s.dir / "scratch"
    shutil.copytree(s.www, scratch)
    r348 = s.r347.parent / "348"
    shutil.copytree(s.r347, r348)
    (r348 / "main.cvf" / "b.txt").write_text("b 348\n")
    s.publisher.build(348, s.r347, r348, scratch)
    shutil.copy(scratch / "update" / "release-348.manifest", s.served("release-347.manifest"))
    s.refused_run("348")
    s.check_untouched()


def scenario_missing_manifest(s):
    s.served("release-347.manifest").unlink()
    s.refused_run("404")
    s.check_untouched()


def scenario_truncated_signature(s):
    data = s.served("release-347.manifest").read_bytes()
    s.served("release-347.manifest").write_bytes(data[:-11] + b"\n")
    s.refused_run("signature")
    s.check_untouched()


def scenario_garbage_signature(s):
    lines = s.served("release-347.manifest").read_bytes().split(b"\n")
    lines[-2] = b"signature " + b"0" * 128
    s.served("release-347.manifest").write_bytes(b"\n".join(lines))
    s.refused_run("signature")
    s.check_untouched()


def scenario_signed_with_another_key(s):
    other = s.dir / "other"
    s.publisher.build(346, s.old, s.r346, other, port=s.nginx.port, key=s.publisher.other_key())
    s.publisher.build(347, s.r346, s.r347, other, key=s.publisher.other_key())
    shutil.copy(other / "update" / "release-347.manifest", s.served("release-347.manifest"))
    s.refused_run("signature")
    s.check_untouched()


def scenario_sizes_differ_from_the_list(s):
    size = s.served("patch0347.cvf").stat().st_size
    releases = s.www / "releases.txt"
    text = releases.read_text()
    check("file patch0347.cvf\n" in text, text)
    releases.write_text(text.replace("file patch0347.cvf\n", f"file patch0347.cvf {size + 1}\n"))
    s.stop_server()
    s.start_signed_server()
    s.refused_run("patch0347.cvf")
    s.check_untouched()


def twin_signature(path):
    """Replaces the signature's s by n - s: the same signature's other form,
    which ECDSA verifies too."""
    n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
    lines = path.read_bytes().split(b"\n")
    signature = lines[-2].split(b" ")[1].decode()
    lines[-2] = b"signature " + (signature[:64] + "%064x" % (n - int(signature[64:], 16))).encode()
    path.write_bytes(b"\n".join(lines))


def scenario_frozen_server(s):
    # The update server offers 346 while 347 is signed: the launcher takes
    # 346 (signed, checked) and says what is held back; then, at 346, it is
    # told "up to date" and says so again, and the game starts both times.
    s.restart_server(offered=346)
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    check(s.release_failures() == ["release 347 is signed, the update server offers 346"], s.log_text())
    e2e.check_log_in_order(s, ["Release Checked : 346", "Save VerSion2", "Release Record Saved", "Start VeltoBrask!!!"])
    check(s.settings().get("version") == "346", f"settings version {s.settings().get('version')}")
    check(s.tools.archive_text(s.game / "main.cvf", "b.txt") == "old b\n", "release 347 was applied")
    e2e.check_handoff(s, 346)

    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    check(s.release_failures() == ["release 347 is signed, the update server offers 346"], s.log_text())
    e2e.check_no_log(s, ["DownLoad", "Unverified Game Executable"])
    e2e.check_handoff(s, 346)


def scenario_expired_statement(s):
    s.publisher.refresh(s.www, 0)
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    failures = s.release_failures()
    check(len(failures) == 1 and failures[0].startswith("the signed statement of release 347 expired on ")
          and failures[0].endswith(" UTC"), s.log_text())
    check(s.settings().get("version") == "347", "the update was not applied")
    e2e.check_handoff(s, 347)


def scenario_statement_cannot_be_fetched(s):
    s.served("latest-release.statement").unlink()
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    lines = [l for l in s.log_lines() if l.startswith("Release Statement Not Checked : ")]
    check(len(lines) == 1 and "404" in lines[0], s.log_text())
    check(not s.release_failures(), s.log_text())
    check(s.settings().get("version") == "347", "the update was not applied")
    e2e.check_handoff(s, 347)


def scenario_first_run_is_checked(s):
    # A folder at 347 that no launcher has checked yet: the executable is held
    # against release 347's manifest before the first start.
    s.prepare_game(version=347)
    game = e2e.file_ci(s.game, "_____brask.exe")
    game.write_bytes(s.publisher.game_exe + b"new game 347")
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    e2e.check_log_in_order(s, ["Version Check1", "Release Checked : 347", "Release Record Saved", "Start VeltoBrask!!!"])
    e2e.check_no_log(s, ["Unverified Game Executable", "DownLoad", "Release Check Failed"])
    check((s.game / "VeltoBrask.release").read_text().startswith("version 347\ngame "), "no release record")
    e2e.check_handoff(s, 347)

    # Another folder at 347 whose executable is not the publisher's: not started.
    (s.game / "VeltoBrask.release").unlink()
    game.write_bytes(s.publisher.game_exe + b"someone's game")
    status, boxes = s.run_launcher(during=close_after_refusal)
    check(any("_____Brask.exe: SHA-256 differs from the signed release" in f for f in s.release_failures()),
          s.log_text())
    check(not s.game_report(), "the game was started from an executable release 347 does not name")
    check(not (s.game / "VeltoBrask.release").exists(), "a record was written for it")


def scenario_keys_change(s):
    # Release 346 names a next key; the launcher installs it, then release 347
    # signed by the next key; a release 348 signed by the retired key after
    # that is refused.
    publisher = s.publisher
    next_key, next_public = publisher.new_key("next-key")
    s.stop_server()
    shutil.rmtree(s.www)
    publisher.build(346, s.old, s.r346, s.www, port=s.nginx.port, extra=["--next-key", next_public])
    s.start_signed_server()
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    e2e.check_handoff(s, 346)
    record = (s.game / "VeltoBrask.release").read_text()
    check(f"key {publisher.public_key()}\nkey {next_public}\n" in record, f"record without the keys: {record}")

    publisher.build(347, s.r346, s.r347, s.www, key=next_key, extra=["--previous-key", publisher.public_key()])
    s.restart_server()
    wait_until_the_game_is_gone(s)
    status, boxes = s.run_launcher()
    e2e.check_boxes(boxes, [])
    e2e.check_log_in_order(s, ["Release Checked : 347", "Release Record Saved"])
    check(not s.release_failures(), s.log_text())
    e2e.check_handoff(s, 347)

    # The retired key signs a release 348 of its own, served in place.
    retired = s.dir / "retired"
    r348 = s.r347.parent / "348"
    shutil.copytree(s.r347, r348)
    (r348 / "main.cvf" / "b.txt").write_text("b 348\n")
    publisher.build(346, s.old, s.r346, retired, port=s.nginx.port)
    publisher.build(347, s.r346, s.r347, retired)
    publisher.build(348, s.r347, r348, retired)
    for name in ("release-348.manifest", "patch0348.cvf", "latest-release.statement"):
        shutil.copy(retired / "update" / name, s.served(name))
    shutil.copy(retired / "releases.txt", s.www / "releases.txt")
    s.restart_server()
    s.refused_run("signature does not match the publisher's key")
    check(s.settings().get("version") == "347", f"settings version {s.settings().get('version')}")
    check(s.tools.archive_text(s.game / "main.cvf", "b.txt") == "b 347\n", "release 348 was applied")
    check(not s.game_report(), "the game was started")


def scenario_high_s_twin(s):
    twin_signature(s.served("release-347.manifest"))
    s.refused_run("not in its low-s form")
    s.check_untouched()


SCENARIOS = [
    ("signed_update_then_changed_executable", scenario_signed_update),
    ("replaced_game_executable", scenario_replaced_game_executable),
    ("patch_with_a_flipped_byte", scenario_patch_with_a_flipped_byte),
    ("patch_swapped_with_another_releases", scenario_patch_swapped),
    ("manifest_of_an_older_release", scenario_older_manifest),
    ("manifest_of_another_version", scenario_manifest_of_another_version),
    ("missing_manifest", scenario_missing_manifest),
    ("truncated_signature", scenario_truncated_signature),
    ("garbage_signature", scenario_garbage_signature),
    ("manifest_signed_with_another_key", scenario_signed_with_another_key),
    ("sizes_differ_from_the_file_list", scenario_sizes_differ_from_the_list),
    ("frozen_server_is_noticed", scenario_frozen_server),
    ("expired_statement_is_noticed", scenario_expired_statement),
    ("statement_that_cannot_be_fetched", scenario_statement_cannot_be_fetched),
    ("first_run_is_checked", scenario_first_run_is_checked),
    ("keys_change_across_two_releases_then_the_retired_key_is_refused", scenario_keys_change),
    ("high_s_twin_of_the_signature", scenario_high_s_twin),
]


PUBLISHER = {}


def add_arguments(parser):
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--key", required=True)


def configure(tools, args, work):
    tools.launcher = Path(args.launcher)
    PUBLISHER["it"] = Publisher(tools, work, args.key)


def published(run):
    """The scenario, on a fresh folder at 345 with releases 346 and 347 published."""
    def scenario(s):
        s.publish(PUBLISHER["it"])
        run(s)
    return scenario


def main():
    return e2e.run_suite([(name, published(run)) for name, run in SCENARIOS], "SignedReleases", SignedScenario,
                         "quiv-signed-", add_arguments=add_arguments, configure=configure)


if __name__ == "__main__":
    sys.exit(main())
