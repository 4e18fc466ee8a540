#!/usr/bin/env python3
"""Pixpress against libjpeg-turbo on the same bitmaps, file to file.

The first table is what a game sees: the time of one call inside a running
process, file to file (read the bitmap, encode, write the JPEG), median over
the calls of several processes, run interleaved in one run:

- Pixpress.dll under Wine, called by a host program that loads it as the game
  client does (pixpress_host --time);
- the native build of the same library, called the same way
  (pixpress_bench --encode --times);
- libjpeg-turbo, called by a small C program linked against it (turbo_peer)
  with the same output settings: our two quantisation tables unscaled, the
  integer transform, 4:4:4, baseline, the standard Huffman tables not
  optimised; its entropy-coded data is checked equal to cjpeg's for the
  same input, and the DLL's file equal to the native build's.

Each on one core (every process pinned to the same core, by the affinity it
inherits from this script) and on all cores, with each one's peak resident
memory. The first call of each process is left out of the medians (it also
pays for loading the library and for the page cache's first touch) and shown
apart.

Then what each system call of a conversion costs under Wine
(pixpress_wine_costs). The last table keeps whole processes (start, one
conversion, exit) of cjpeg, the native build and the DLL under Wine, and the
peak memory of a 16384 x 16384 conversion.

    bench/pixpress/run_bench.py [--calls N] [--rounds R] [--only NAME ...]
                                [--no-wine] [--no-process] [--no-huge] [--core C]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The two quantisation tables as the encoder writes them, in zig-zag order.
LUMA_ZIGZAG = [16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
               26, 24, 22, 22, 24, 49, 36, 37, 29, 40, 58, 51, 61, 60, 57, 51,
               56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 66, 57, 80, 109, 81, 87,
               95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99]
CHROMA_ZIGZAG = [17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66] + [99] * 50

# The pictures of the timed calls: every kind at every size.
SIZES = [(640, 480), (1920, 1080), (4096, 4096)]
KINDS = ["photo", "flat", "noise", "edges"]
CALL_PICTURES = [(f"{kind} {w}x{h}", w, h, kind) for kind in KINDS for w, h in SIZES]

# (name, width, height, kind, top-down) of the whole-process table.
PROCESS_PICTURES = [
    ("640x480", 640, 480, "photo", False),
    ("1920x1080", 1920, 1080, "photo", False),
    ("4096x4096", 4096, 4096, "photo", False),
    ("top-down 1920x1080", 1920, 1080, "photo", True),
    ("1x4096", 1, 4096, "photo", False),
    ("4096x1", 4096, 1, "photo", False),
    ("1001x777", 1001, 777, "photo", False),
    ("2047x1533 noise", 2047, 1533, "noise", False),
]
HUGE = ("16384x16384", 16384, 16384, "photo", False)
FLOOR = "host loads DLL, ends"

DLL, NATIVE, TURBO = "Pixpress.dll", "native", "libjpeg-turbo"


def zigzag_order():
    """Row-major index of each zig-zag position (walk of the anti-diagonals)."""
    order, row, col = [], 0, 0
    for _ in range(64):
        order.append(row * 8 + col)
        if (row + col) % 2 == 0:
            if col == 7: row += 1
            elif row == 0: col += 1
            else: row, col = row - 1, col + 1
        else:
            if row == 7: col += 1
            elif col == 0: row += 1
            else: row, col = row + 1, col - 1
    return order


def qtables_text():
    order = zigzag_order()
    blocks = []
    for table in (LUMA_ZIGZAG, CHROMA_ZIGZAG):
        natural = [0] * 64
        for k, n in enumerate(order):
            natural[n] = table[k]
        blocks.append("\n".join(" ".join(f"{v:3d}" for v in natural[r * 8:r * 8 + 8])
                                for r in range(8)))
    return "\n\n".join(blocks) + "\n"


def segments(jpeg):
    """The marker segments before the scan, by marker, and the scan's bytes."""
    found, i = {}, 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF:
        marker, length = jpeg[i + 1], int.from_bytes(jpeg[i + 2:i + 4], "big")
        found.setdefault(marker, []).append(jpeg[i + 4:i + 2 + length])
        i += 2 + length
        if marker == 0xDA:
            return found, jpeg[i:len(jpeg) - 2]
    return found, b""


def dqt_tables(jpeg):
    """The quantisation tables of a JPEG file, by id, in zig-zag order."""
    tables = {}
    for body in segments(jpeg)[0].get(0xDB, []):
        for j in range(0, len(body), 65):
            tables[body[j] & 0x0F] = list(body[j + 1:j + 65])
    return tables


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def build(preset, build_dir, targets, extra):
    if not (build_dir / "CMakeCache.txt").exists():
        run(["cmake", "--preset", preset, "-B", str(build_dir), "-DQUIV_BUILD_TESTS=OFF"] + extra)
    run(["cmake", "--build", str(build_dir), "-j8", "--target"] + targets)


def idlest_core(seconds=1.0):
    """The processor that was idle longest over a short look at /proc/stat."""
    def snapshot():
        cpus = {}
        with open("/proc/stat") as stat:
            for line in stat:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    values = [int(v) for v in fields[1:]]
                    cpus[int(fields[0][3:])] = (values[3] + values[4], sum(values))
        return cpus
    before = snapshot()
    time.sleep(seconds)
    after = snapshot()
    return max(after, key=lambda c: (after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1]))


def pinned(core, start):
    """Starts a process through `start` with this script's affinity set to
    `core` (None: every processor), which the process inherits."""
    saved = os.sched_getaffinity(0)
    if core is not None:
        os.sched_setaffinity(0, {core})
    try:
        return start()
    finally:
        os.sched_setaffinity(0, saved)


def timed(cmd, env=None, core=None):
    """Wall milliseconds of one whole process, started straight from here
    (no wrapper process whose start would count)."""
    def start():
        begin = time.perf_counter()
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        return proc, (time.perf_counter() - begin) * 1000
    proc, wall = pinned(core, start)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n"
                 f"{proc.stderr.decode(errors='replace')}")
    return wall


def calls(cmd, env=None, core=None):
    """The calls of one process that converts several times and prints each
    call's microseconds, then its peak and its peak before the first call:
    (milliseconds of each call, peak MiB, MiB before the first call)."""
    proc = pinned(core, lambda: subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL,
                                               capture_output=True, text=True))
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr}")
    times, peak, loaded = [], 0.0, 0.0
    for line in proc.stdout.split("\n"):
        words = line.split()
        if len(words) == 1:
            times.append(int(words[0]) / 1000.0)
        elif len(words) == 2 and words[0] == "peak_kib":
            peak = int(words[1]) / 1024.0
        elif len(words) == 2 and words[0] == "loaded_kib":
            loaded = int(words[1]) / 1024.0
    return times, peak, loaded


def peak_mib(cmd, env=None, core=None):
    """Peak resident MiB of one whole process, as GNU time reports it (a child
    of this script would count the script's own pages, copied at the fork)."""
    with tempfile.NamedTemporaryFile("r", prefix="pixpress-peak-") as peak:
        pinned(core, lambda: subprocess.run(
            ["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            check=True))
        return int(peak.read().split()[-1]) / 1024.0


def picture(native, path, w, h, kind, top_down=False):
    run([native, "--picture", path, "--width", str(w), "--height", str(h), "--kind", kind]
        + (["--top-down"] if top_down else []))


def cjpeg_command(qtables, out, bmp):
    return ["cjpeg", "-baseline", "-quality", "50", "-sample", "1x1", "-qtables", qtables,
            "-dct", "int", "-outfile", out, bmp]


def call_table(args, tools, tmp, qtables):
    """Timed calls inside running processes; returns the table's lines."""
    native, turbo, wine_host, wine_env = tools
    rows = []
    modes = [("1 core", args.core), ("all cores", None)]
    pictures = [p for p in CALL_PICTURES if not args.only or p[0] in args.only]
    for name, w, h, kind in pictures:
        bmp = f"{tmp}/in.bmp"
        picture(native, bmp, w, h, kind)
        outs = {k: f"{tmp}/{k}.jpg" for k in ("cjpeg", "turbo", "native", "dll")}
        programs = [(NATIVE, [native, "--encode", bmp, outs["native"], "--times", "--repeat",
                              str(args.calls)], None),
                    (TURBO, [turbo, str(args.calls), bmp, outs["turbo"]], None)]
        if wine_env:
            programs.insert(0, (DLL, wine_host + ["--time", str(args.calls), "Z:" + bmp,
                                                  "Z:" + outs["dll"]], wine_env))
        times = {(p, m): [] for p, _, _ in programs for m, _ in modes}
        first = {(p, m): [] for p, _, _ in programs for m, _ in modes}
        peaks = {(p, m): [] for p, _, _ in programs for m, _ in modes}
        for _ in range(args.rounds):
            for mode, core in modes:
                for label, cmd, env in programs:
                    each, peak, loaded = calls(cmd, env, core)
                    first[label, mode].append(each[0])
                    times[label, mode] += each[1:]
                    peaks[label, mode].append((peak, loaded))
        run(cjpeg_command(qtables, outs["cjpeg"], bmp))
        cjpeg, ours = Path(outs["cjpeg"]).read_bytes(), Path(outs["turbo"]).read_bytes()
        if segments(cjpeg)[1] != segments(ours)[1] or dqt_tables(cjpeg) != dqt_tables(ours):
            sys.exit(f"{name}: turbo_peer's tables or entropy-coded data differ from cjpeg's")
        if dqt_tables(ours) != {0: LUMA_ZIGZAG, 1: CHROMA_ZIGZAG}:
            sys.exit(f"{name}: turbo_peer did not use our quantisation tables")
        if wine_env and Path(outs["dll"]).read_bytes() != Path(outs["native"]).read_bytes():
            sys.exit(f"{name}: the DLL and the native build wrote different files")
        for mode, _ in modes:
            base = statistics.median(times[TURBO, mode])
            for label, _, _ in programs:
                ms = statistics.median(times[label, mode])
                peak, loaded = max(peaks[label, mode])
                rows.append((name, mode, label, ms, statistics.median(first[label, mode]),
                             base / ms, peak, loaded))
        Path(bmp).unlink()
    return rows


def huge_calls(args, tools, tmp):
    """One call on the largest picture the frame header allows, all cores."""
    native, _, wine_host, wine_env = tools
    bmp, out = f"{tmp}/huge.bmp", f"{tmp}/huge.jpg"
    picture(native, bmp, HUGE[1], HUGE[2], HUGE[3])
    rows = []
    each, peak, loaded = calls([native, "--encode", bmp, out, "--times"])
    rows.append((NATIVE, each[0], peak, loaded))
    if wine_env:
        each, peak, loaded = calls(wine_host + ["--time", "1", "Z:" + bmp, "Z:" + out], wine_env)
        rows.append((DLL, each[0], peak, loaded))
    Path(bmp).unlink()
    return rows


def process_table(args, tools, tmp, qtables):
    """Whole processes, file to file; returns the table's lines and the
    Wine start-up figures."""
    native, _, wine_host, wine_env = tools
    startup = {}
    if wine_env:
        walls = {"--none": [], "--load": []}
        for _ in range(args.process_repeat):
            for what in walls:
                walls[what].append(timed(wine_host + [what], env=wine_env, core=args.core))
        startup = {what: statistics.median(w) for what, w in walls.items()}
    lines = []
    pictures = PROCESS_PICTURES + ([] if args.no_huge else [HUGE])
    for name, w, h, kind, top_down in pictures:
        huge = (name, w, h, kind, top_down) == HUGE
        bmp = f"{tmp}/in.bmp"
        picture(native, bmp, w, h, kind, top_down)
        outs = {k: f"{tmp}/{k}.jpg" for k in ("cjpeg", "native", "wine")}
        ours = [native, "--encode", bmp, outs["native"]]
        one = args.core
        commands = [("cjpeg -dct int, 1 core", cjpeg_command(qtables, outs["cjpeg"], bmp), None, one)]
        commands += [("native, 1 core", ours, None, one), ("native, all cores", ours, None, None)]
        if wine_env:
            dll = wine_host + ["Z:" + bmp, "Z:" + outs["wine"]]
            commands += [("DLL under Wine, 1 core", dll, wine_env, one),
                         ("DLL under Wine, all cores", dll, wine_env, None),
                         (FLOOR, wine_host + ["--load"], wine_env, one)]
        # cjpeg reads bottom-up bitmaps only whole; a top-down one it refuses.
        if top_down:
            commands = commands[1:]
        repeat = 1 if huge else args.process_repeat
        walls = {label: [] for label, _, _, _ in commands}
        peaks = {label: peak_mib(cmd, env, core) for label, cmd, env, core in commands}
        for _ in range(repeat):
            for label, cmd, env, core in commands:
                walls[label].append(timed(cmd, env, core))
        if not top_down and dqt_tables(Path(outs["cjpeg"]).read_bytes()) != \
                dqt_tables(Path(outs["native"]).read_bytes()):
            sys.exit("cjpeg did not use the same quantisation tables")
        if wine_env and Path(outs["wine"]).read_bytes() != Path(outs["native"]).read_bytes():
            sys.exit(f"{name}: the DLL and the native build wrote different files")
        base = statistics.median(walls[commands[0][0]]) if not top_down else None
        floor = statistics.median(walls[FLOOR]) if wine_env else None
        for label, _, _, _ in commands:
            ms = statistics.median(walls[label])
            ratio = f"{base / ms:6.2f}x" if base and label != FLOOR else "      -"
            above = f"{ms - floor:8.1f}" if label.startswith("DLL") else ""
            lines.append((name, label, ms, peaks[label], ratio, above))
        Path(bmp).unlink()
    return lines, startup


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=9, help="calls in each process (default 9)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="processes of each program in each mode (default 3)")
    parser.add_argument("--only", nargs="*", help="only these pictures of the timed calls, "
                        "named as in the table ('photo 640x480')")
    parser.add_argument("--process-repeat", type=int, default=5,
                        help="runs of each whole process (default 5)")
    parser.add_argument("--no-wine", action="store_true")
    parser.add_argument("--no-process", action="store_true", help="skip the whole-process table")
    parser.add_argument("--no-huge", action="store_true", help="skip the 16384x16384 picture")
    parser.add_argument("--core", type=int, default=None,
                        help="the core the one-core runs are pinned to (default: the idlest)")
    args = parser.parse_args()
    args.calls = max(2, args.calls)
    if not shutil.which("cjpeg"):
        sys.exit("cjpeg not found (Debian package libjpeg-turbo-progs)")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time not found (Debian package time)")

    host_dir = ROOT / "build" / "pixpress-bench"
    win_dir = ROOT / "build" / "pixpress-bench-win32"
    build("host", host_dir, ["pixpress_bench", "turbo_peer"], ["-DCMAKE_BUILD_TYPE=Release"])
    native = str(host_dir / "pixpress_bench")
    turbo = str(host_dir / "turbo_peer")
    wine_env, wine_host = None, None
    if not args.no_wine:
        build("win32", win_dir, ["Pixpress", "pixpress_host", "pixpress_wine_costs"], [])
        wine_env = dict(os.environ, WINEPREFIX=str(win_dir / "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine's services outlive these commands: give them no pipe to hold open.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=wine_env)
        # A server of this prefix left running by an interrupted run ends first.
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run(["wineboot", "-i"], **quiet)
        # One wineserver for the whole run, as a game's machine has one
        # running: the one wineboot started ends first.
        subprocess.run(["wineserver", "-w"], **quiet)
        subprocess.Popen(["wineserver", "-p"], start_new_session=True, **quiet).wait()
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)
        wine_host = ["wine", str(win_dir / "pixpress_host.exe")]
        for _ in range(5):  # the prefix's services settle first
            timed(wine_host + ["--none"], env=wine_env)
    tools = (native, turbo, wine_host, wine_env)

    if args.core is None:
        args.core = idlest_core()
    load_before = open("/proc/loadavg").read().split()[0]
    cpus = os.cpu_count()
    model = next((l.split(":", 1)[1].strip() for l in run(["lscpu"]).stdout.splitlines()
                  if l.startswith("Model name")), "?")
    kernel = os.uname().release
    with tempfile.TemporaryDirectory(prefix="pixpress-bench-") as tmp:
        qtables = f"{tmp}/qtables.txt"
        Path(qtables).write_text(qtables_text())
        costs = ""
        if wine_env:
            # What the system calls of a conversion cost under Wine, on one core.
            bmp = f"{tmp}/costs.bmp"
            picture(native, bmp, 640, 480, "photo")
            costs = pinned(args.core, lambda: run(
                ["wine", str(win_dir / "pixpress_wine_costs.exe"), "Z:" + bmp, f"Z:{tmp}/costs.jpg"],
                env=wine_env)).stdout
        rows = call_table(args, tools, tmp, qtables)
        huge = [] if args.no_huge else huge_calls(args, tools, tmp)
        load_middle = open("/proc/loadavg").read().split()[0]
        process_lines, startup = ([], {}) if args.no_process else \
            process_table(args, tools, tmp, qtables)
        if wine_env:
            subprocess.run(["wineserver", "-k"], env=wine_env)
    load_after = open("/proc/loadavg").read().split()[0]

    print(f"machine: {model}, {cpus} CPUs, Linux {kernel}; 1 core = every process pinned to "
          f"cpu {args.core}; load average {load_before} before, {load_middle} after the calls, "
          f"{load_after} at the end (the machine is shared)")
    print()
    print(f"Calls inside a running process, file to file: median of {args.calls - 1} calls "
          f"x {args.rounds} processes of each, interleaved (the first call of each process "
          f"apart); 'vs turbo' = libjpeg-turbo's median / this one's")
    print(f"{'picture':<16} {'cores':<9} {'program':<14} {'ms':>8} {'vs turbo':>9} "
          f"{'1st call':>9} {'peak MiB':>9} {'at load':>8}")
    for name, mode, label, ms, first, ratio, peak, loaded in rows:
        print(f"{name:<16} {mode:<9} {label:<14} {ms:>8.2f} {ratio:>8.2f}x {first:>9.2f} "
              f"{peak:>9.1f} {loaded:>8.1f}")
    for label, ms, peak, loaded in huge:
        print(f"{HUGE[0]:<16} {'all cores':<9} {label:<14} {ms:>8.1f} {'-':>9} {'-':>9} "
              f"{peak:>9.1f} {loaded:>8.1f}")
    print("'at load': the process's peak before its first call (for the DLL: the Wine "
          "process with the library loaded)")
    if costs:
        print()
        print("Steps of a conversion under Wine, each alone, 640x480 photo (1 core):")
        print(costs.rstrip())
    if process_lines:
        print()
        print(f"Whole processes, file to file (start, one conversion, exit): median of "
              f"{args.process_repeat} interleaved runs (16384x16384: one run); peak from GNU time")
        if startup:
            print(f"Wine process start (host that ends at once): {startup['--none']:.1f} ms; "
                  f"host that loads Pixpress.dll and ends: {startup['--load']:.1f} ms (1 core)")
        print(f"{'picture':<19} {'program':<26} {'ms':>9} {'peak MiB':>9} {'vs cjpeg':>9} "
              f"{'above floor':>11}")
        for name, label, ms, peak, ratio, above in process_lines:
            print(f"{name:<19} {label:<26} {ms:>9.1f} {peak:>9.1f} {ratio:>9} {above:>11}")
        if startup:
            print(f"floor: '{FLOOR}', timed with each picture; 'above floor' is what a "
                  f"conversion adds to it (ms)")


if __name__ == "__main__":
    main()
