#!/usr/bin/env bash
# Converts bitmaps with Pixpress.dll through a Windows host program under Wine,
# then decodes every result with libjpeg's djpeg and compares it with the
# source picture. Then fills the disk under a conversion: the host process
# may write only a few KiB (the file-size limit, with SIGXFSZ ignored, makes
# the write fail as on a full disk), and the picture already there must stay
# byte for byte, with no partial file beside it.
#   dll_decode_test.sh <wine> <pixpress_convert.exe> <work dir>
set -euo pipefail
wine=$1 host=$2 work=$3
rm -rf "$work"
mkdir -p "$work"

python3 - "$wine" "$host" "$work" <<'PY'
import math, os, struct, subprocess, sys
wine, host, work = sys.argv[1:4]

def bitmap(w, h, pixel):
    stride = (w * 3 + 3) // 4 * 4
    rows = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            row[3 * x:3 * x + 3] = bytes(pixel(x, y))  # blue, green, red
        rows += row
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + rows

def clamp(v):
    return max(0, min(255, int(v)))

def photo(x, y):
    base = 120 + 70 * math.sin(x / 23.0) * math.cos(y / 31.0)
    return (clamp(base * 0.8 + 20), clamp(base + (x * y) % 7), clamp(255 - base))

cases = [("photo", 300, 200, photo, 34.0),
         ("grey", 8, 8, lambda x, y: (128, 128, 128), 40.0),
         ("odd", 37, 23, photo, 30.0),
         ("wide", 1001, 3, photo, 24.0)]
failed = 0
for name, w, h, pixel, bound in cases:
    src = f"{work}/{name}.bmp"
    out = f"{work}/{name}.jpg"
    open(src, "wb").write(bitmap(w, h, pixel))
    subprocess.run([wine, host, "Z:" + src, "Z:" + out], check=True,
                   stdin=subprocess.DEVNULL)
    ppm = subprocess.run(["djpeg", "-ppm", "-dct", "int", out], check=True,
                         capture_output=True).stdout
    parts = ppm.split(b"\n", 3)
    dw, dh = map(int, parts[1].split())
    pixels = parts[3]
    squares = 0.0
    for y in range(h):
        for x in range(w):
            b, g, r = pixel(x, y)
            i = 3 * (y * w + x)
            squares += (pixels[i] - r) ** 2 + (pixels[i + 1] - g) ** 2 + (pixels[i + 2] - b) ** 2
    mse = squares / (3 * w * h)
    psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
    ok = (dw, dh) == (w, h) and psnr >= bound
    failed += not ok
    print(f"{name:6} {w}x{h}: decoded {dw}x{dh}, PSNR {psnr:.2f} dB (bound {bound}) "
          f"{'ok' if ok else 'FAILED'}")

# The disk fills up while the JPEG is written.
src, out = f"{work}/noise.bmp", f"{work}/existing.jpg"
rng = 12345
def noise(x, y):
    global rng
    rng = (rng * 1103515245 + 12345) & 0x7FFFFFFF
    return (rng & 0xFF, (rng >> 8) & 0xFF, (rng >> 16) & 0xFF)
open(src, "wb").write(bitmap(256, 256, noise))
old = bytes(range(256)) * 40
open(out, "wb").write(old)
limited = subprocess.run(["bash", "-c", 'trap "" XFSZ; ulimit -f 16; exec "$@"', "limited",
                          wine, host, "Z:" + src, "Z:" + out], stdin=subprocess.DEVNULL)
left = sorted(os.listdir(work))
kept = open(out, "rb").read() == old
ok = limited.returncode == 0 and kept and not any(n.endswith(".part") for n in left)
failed += not ok
print(f"full disk: host exit {limited.returncode}, existing picture "
      f"{'kept' if kept else 'CHANGED'}, files {left} {'ok' if ok else 'FAILED'}")
# With room again the same call replaces it.
subprocess.run([wine, host, "Z:" + src, "Z:" + out], check=True, stdin=subprocess.DEVNULL)
replaced = open(out, "rb").read()[:2] == b"\xff\xd8" and open(out, "rb").read() != old
failed += not replaced
print(f"room again: {'replaced' if replaced else 'NOT replaced'}")
sys.exit(1 if failed else 0)
PY
