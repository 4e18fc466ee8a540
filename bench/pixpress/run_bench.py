#!/usr/bin/env python3
"""Pixpress against cjpeg on the same bitmaps: whole processes, file to file.

Builds the native benchmark program (Release) and, for Windows, Pixpress.dll
with its host program, writes the test pictures, and times every conversion
as a whole process (start, read, encode, write, exit), side by side in one
run, runs interleaved, each process started straight from the script:
libjpeg-turbo's `cjpeg -dct int` with our tables and 4:4:4 sampling; our
native build; Pixpress.dll under Wine through a host that loads it and calls
BMP_To_JPG. Each on one core (the whole process pinned through the affinity
it inherits) and on all cores. Beside the DLL's rows, the floor under them:
the same host loading the library and ending at once, timed in the same
interleaved runs, and what the conversion adds above it. Prints the median
wall time and the largest peak resident memory of each, with the speed
against cjpeg, the cost of a Wine process start, and the peak memory of a
16384x16384 conversion.

    bench/pixpress/run_bench.py [--repeat N] [--no-wine] [--no-huge] [--core C]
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

# (name, width, height, kind, top-down). The first three carry the targets.
PICTURES = [
    ("640x480", 640, 480, "photo", False),
    ("1920x1080", 1920, 1080, "photo", False),
    ("4096x4096", 4096, 4096, "photo", False),
    ("flat 1920x1080", 1920, 1080, "flat", False),
    ("noise 1920x1080", 1920, 1080, "noise", False),
    ("edges 1920x1080", 1920, 1080, "edges", False),
    ("top-down 1920x1080", 1920, 1080, "photo", True),
    ("1x4096", 1, 4096, "photo", False),
    ("4096x1", 4096, 1, "photo", False),
    ("1001x777", 1001, 777, "photo", False),
    ("2047x1533 noise", 2047, 1533, "noise", False),
]
HUGE = ("16384x16384", 16384, 16384, "photo", False)
FLOOR = "host loads DLL, ends"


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


def dqt_tables(jpeg):
    """The quantisation tables of a JPEG file, by id, in zig-zag order."""
    tables, i = {}, 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF:
        marker, length = jpeg[i + 1], int.from_bytes(jpeg[i + 2:i + 4], "big")
        if marker == 0xDB:
            j = i + 4
            while j < i + 2 + length:
                tables[jpeg[j] & 0x0F] = list(jpeg[j + 1:j + 65])
                j += 65
        if marker == 0xDA:
            break
        i += 2 + length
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


def timed(cmd, env=None, core=None):
    """Wall milliseconds of one whole process, started straight from here
    (pinned to `core` by the affinity it inherits, with no wrapper process
    whose start would count)."""
    saved = os.sched_getaffinity(0)
    if core is not None:
        os.sched_setaffinity(0, {core})
    try:
        start = time.perf_counter()
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        wall = (time.perf_counter() - start) * 1000
    finally:
        os.sched_setaffinity(0, saved)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n"
                 f"{proc.stderr.decode(errors='replace')}")
    return wall


def peak_mib(cmd, env=None, core=None):
    """Peak resident MiB of one whole process, as GNU time reports it (a child
    of this script would count the script's own pages, copied at the fork)."""
    with tempfile.NamedTemporaryFile("r", prefix="pixpress-peak-") as peak:
        saved = os.sched_getaffinity(0)
        if core is not None:
            os.sched_setaffinity(0, {core})
        try:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        finally:
            os.sched_setaffinity(0, saved)
        return int(peak.read().split()[-1]) / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--no-wine", action="store_true")
    parser.add_argument("--no-huge", action="store_true", help="skip the 16384x16384 picture")
    parser.add_argument("--core", type=int, default=None,
                        help="the core the one-core runs are pinned to (default: the idlest)")
    args = parser.parse_args()
    if not shutil.which("cjpeg"):
        sys.exit("cjpeg not found (Debian package libjpeg-turbo-progs)")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time not found (Debian package time)")

    host_dir = ROOT / "build" / "pixpress-bench"
    win_dir = ROOT / "build" / "pixpress-bench-win32"
    build("host", host_dir, ["pixpress_bench"], ["-DCMAKE_BUILD_TYPE=Release"])
    native = str(host_dir / "pixpress_bench")
    wine_env = None
    if not args.no_wine:
        build("win32", win_dir, ["Pixpress", "pixpress_host"], [])
        wine_env = dict(os.environ, WINEPREFIX=str(win_dir / "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine's services outlive these commands: give them no pipe to hold open.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=wine_env)
        subprocess.run(["wineboot", "-i"], **quiet)
        # One wineserver for the whole run, as a game's machine has one
        # running: the one wineboot started ends first.
        subprocess.run(["wineserver", "-w"], **quiet)
        subprocess.Popen(["wineserver", "-p"], start_new_session=True, **quiet).wait()
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)
        wine_host = ["wine", str(win_dir / "pixpress_host.exe")]

    if args.core is None:
        args.core = idlest_core()
    load_before = open("/proc/loadavg").read().split()[0]
    cpus = os.cpu_count()
    model = next((l.split(":", 1)[1].strip() for l in run(["lscpu"]).stdout.splitlines()
                  if l.startswith("Model name")), "?")
    kernel = os.uname().release
    lines = []
    with tempfile.TemporaryDirectory(prefix="pixpress-bench-") as tmp:
        qtables = f"{tmp}/qtables.txt"
        Path(qtables).write_text(qtables_text())
        startup = {}
        if wine_env:
            for _ in range(5):  # the prefix's services settle first
                timed(wine_host + ["--none"], env=wine_env)
            walls = {"--none": [], "--load": []}
            for _ in range(args.repeat):
                for what in walls:
                    walls[what].append(timed(wine_host + [what], env=wine_env, core=args.core))
            startup = {what: statistics.median(w) for what, w in walls.items()}

        pictures = PICTURES + ([] if args.no_huge else [HUGE])
        for name, w, h, kind, top_down in pictures:
            huge = (name, w, h, kind, top_down) == HUGE
            bmp = f"{tmp}/in.bmp"
            run([native, "--picture", bmp, "--width", str(w), "--height", str(h), "--kind", kind]
                + (["--top-down"] if top_down else []))
            outs = {k: f"{tmp}/{k}.jpg" for k in ("cjpeg", "native", "wine")}
            cjpeg = ["cjpeg", "-baseline", "-quality", "50", "-sample", "1x1", "-qtables", qtables,
                     "-dct", "int", "-outfile", outs["cjpeg"], bmp]
            ours = [native, "--encode", bmp, outs["native"]]
            one = args.core
            commands = [("cjpeg -dct int, 1 core", cjpeg, None, one)]
            commands += [("native, 1 core", ours, None, one), ("native, all cores", ours, None, None)]
            if wine_env:
                dll = wine_host + ["Z:" + bmp, "Z:" + outs["wine"]]
                commands += [("DLL under Wine, 1 core", dll, wine_env, one),
                             ("DLL under Wine, all cores", dll, wine_env, None),
                             (FLOOR, wine_host + ["--load"], wine_env, one)]
            # cjpeg reads bottom-up bitmaps only whole; a top-down one it refuses.
            if top_down:
                commands = commands[1:]
            repeat = 1 if huge else args.repeat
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
        if wine_env:
            subprocess.run(["wineserver", "-k"], env=wine_env)

    load_after = open("/proc/loadavg").read().split()[0]
    print(f"machine: {model}, {cpus} CPUs, Linux {kernel}; whole processes, file to file, "
          f"median of {args.repeat} interleaved runs (16384x16384: one run); "
          f"1 core = the whole process pinned to cpu {args.core}; "
          f"load average {load_before} before, {load_after} after (the machine is shared)")
    if startup:
        print(f"Wine process start (host that ends at once): {startup['--none']:.1f} ms; "
              f"host that loads Pixpress.dll and ends: {startup['--load']:.1f} ms (1 core)")
    print(f"{'picture':<19} {'program':<26} {'ms':>9} {'peak MiB':>9} {'vs cjpeg':>9} "
          f"{'above floor':>11}")
    for name, label, ms, peak, ratio, above in lines:
        print(f"{name:<19} {label:<26} {ms:>9.1f} {peak:>9.1f} {ratio:>9} {above:>11}")
    if startup:
        print(f"floor: '{FLOOR}', timed with each picture; 'above floor' is what a "
              f"conversion adds to it (ms)")


if __name__ == "__main__":
    main()
