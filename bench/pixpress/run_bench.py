#!/usr/bin/env python3
"""Pixpress against cjpeg on the same bitmaps, natively and under Wine.

Builds the benchmark program for the host (Release) and for Windows, writes a
1920x1080 and a 4096x4096 test picture, and times file-to-file conversion:
ours on one thread and on all processors, and libjpeg-turbo's cjpeg with our
quantisation tables, 4:4:4 sampling and its integer and float transforms.
Every figure is the median of --repeat runs. Prints a table.

    bench/pixpress/run_bench.py [--repeat N] [--no-wine] [--sizes 1920x1080,4096x4096]
"""
import argparse
import os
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


def build(preset, build_dir, extra):
    if not (build_dir / "CMakeCache.txt").exists():
        run(["cmake", "--preset", preset, "-B", str(build_dir), "-DQUIV_BUILD_TESTS=OFF"] + extra)
    run(["cmake", "--build", str(build_dir), "--target", "pixpress_bench"])


def ours(cmd_prefix, exe, bmp, out, threads, repeat, env=None):
    res = run(cmd_prefix + [str(exe), "--encode", bmp, out, "--threads", str(threads),
                            "--repeat", str(repeat)], env=env)
    fields = dict(kv.split("=") for kv in res.stdout.split())
    return float(fields["median_ms"]), fields


def cjpeg(bmp, out, qtables, dct, repeat):
    cmd = ["cjpeg", "-baseline", "-quality", "50", "-sample", "1x1", "-qtables", qtables,
           "-dct", dct, "-outfile", out, bmp]
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(cmd, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--no-wine", action="store_true")
    parser.add_argument("--sizes", default="1920x1080,4096x4096")
    args = parser.parse_args()

    host_dir = ROOT / "build" / "pixpress-bench"
    win_dir = ROOT / "build" / "pixpress-bench-win32"
    build("host", host_dir, ["-DCMAKE_BUILD_TYPE=Release"])
    host_exe = host_dir / "pixpress_bench"
    wine_env = None
    if not args.no_wine:
        build("win32", win_dir, [])
        wine_env = dict(os.environ, WINEPREFIX=str(win_dir / "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine's services outlive these commands: give them no pipe to hold open.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=wine_env)
        subprocess.run(["wineboot", "-i"], **quiet)
        subprocess.run(["wineserver", "-p"], **quiet)  # fails harmlessly if one runs
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)

    cpus = os.cpu_count()
    model = next((l.split(":", 1)[1].strip() for l in run(["lscpu"]).stdout.splitlines()
                  if l.startswith("Model name")), "?")
    rows = []
    with tempfile.TemporaryDirectory(prefix="pixpress-bench-") as tmp:
        qtables = f"{tmp}/qtables.txt"
        Path(qtables).write_text(qtables_text())
        for size in args.sizes.split(","):
            w, h = size.split("x")
            bmp, ours_jpg, ref_jpg = f"{tmp}/{size}.bmp", f"{tmp}/{size}.jpg", f"{tmp}/{size}-c.jpg"
            run([str(host_exe), "--picture", bmp, "--width", w, "--height", h])
            results = []
            for dct in ("int", "float"):
                results.append((f"cjpeg -dct {dct}", 1, cjpeg(bmp, ref_jpg, qtables, dct, args.repeat)))
            ours_tables = None
            for threads in (1, 0):
                ms, f = ours([], host_exe, bmp, ours_jpg, threads, args.repeat)
                results.append(("pixpress native", int(f["threads"]), ms))
                ours_tables = dqt_tables(Path(ours_jpg).read_bytes())
            if wine_env:
                for threads in (1, 0):
                    ms, f = ours(["wine"], win_dir / "pixpress_bench.exe", "Z:" + bmp,
                                 "Z:" + ours_jpg, threads, args.repeat, env=wine_env)
                    results.append(("pixpress Wine (PE32)", int(f["threads"]), ms))
            if dqt_tables(Path(ref_jpg).read_bytes()) != ours_tables:
                sys.exit("cjpeg did not use the same quantisation tables")
            base = results[0][2]
            for name, threads, ms in results:
                rows.append((size, name, threads, ms, base / ms))
        if wine_env:
            subprocess.run(["wineserver", "-k"], env=wine_env)

    print(f"machine: {model}, {cpus} CPUs; median of {args.repeat} runs, file to file")
    print(f"{'picture':<10} {'encoder':<22} {'threads':>7} {'ms':>9} {'speed vs cjpeg -dct int':>24}")
    for size, name, threads, ms, ratio in rows:
        print(f"{size:<10} {name:<22} {threads:>7} {ms:>9.1f} {ratio:>23.2f}x")


if __name__ == "__main__":
    main()
