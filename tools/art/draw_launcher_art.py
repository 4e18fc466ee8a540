#!/usr/bin/python3
"""Draws every picture of the launcher: the two window skins with their blink
pictures, the image buttons in both languages, the news window pictures and
the icon. The results are committed under launcher/resources/art, so the build
never runs this script; run it again after changing the art:

    /usr/bin/python3 tools/art/draw_launcher_art.py [output-dir]

Needs Debian's python3-pil and python3-numpy, fonts-nanum and fonts-urw-base35.
Everything is drawn from shapes, gradients and seeded noise; the same script
always produces the same files.

Rules the pictures must keep, because the launcher relies on them:
  * window pictures (skins, news) are 24-bit, exactly black (0, 0, 0) where the
    window is cut away and never exactly black inside the outline;
  * the blink pictures are the skin's own pixels with the eyes closed, so that
    showing them over the skin changes nothing but the eyes;
  * the buttons sit on the control plate, which is the same in both skins, so
    their corners show the plate's own pixels;
  * the status line (20, 201)-(253, 214) lies on a white field, because the
    launcher draws its text with an opaque white background.
"""

import os
import random
import struct
import sys
import zlib

import numpy as np
from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.normpath(os.path.join(HERE, "..", "..", "launcher", "resources", "art"))

SS = 3  # supersampling factor of the shape layers

NANUM = "/usr/share/fonts/truetype/nanum/"
URW = "/usr/share/fonts/opentype/urw-base35/"
FONT_LOGO = URW + "C059-Bold.otf"
FONT_LATIN = URW + "C059-Bold.otf"
FONT_LATIN_SMALL = URW + "P052-Bold.otf"
FONT_KOREAN = NANUM + "NanumMyeongjoBold.ttf"
FONT_KOREAN_SANS = NANUM + "NanumSquareB.ttf"

SKIN_W, SKIN_H = 452, 283
PLATE = (8, 168, 271, 275)          # control plate (left, top, right, bottom)
PROGRESS = (17, 176, 257, 190)      # progress bar
STATUS = (20, 201, 253, 214)        # status text
BUTTONS = {"run": (10, 228, 104, 38), "cancel": (123, 228, 67, 38), "options": (199, 228, 67, 38)}
STUDS = ((14, 34), (437, 269))
BLINK = {0: (303, 63, 41, 15), 1: (356, 78, 41, 12)}
LABELS = {
    "ko": {"run": "실행", "cancel": "취소", "options": "옵션"},
    "en": {"run": "Run", "cancel": "Cancel", "options": "Options"},
}


# ---------------------------------------------------------------- file output

def write_bmp(path, img, bits):
    """Uncompressed bottom-up BMP with 16 (5-5-5), 24 or 32 bits per pixel."""
    rgb = np.asarray(img.convert("RGB"), dtype=np.uint32)
    h, w, _ = rgb.shape
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    if bits == 16:
        px = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
        rows = px.astype("<u2").tobytes()
        bpp_row = w * 2
    elif bits == 24:
        rows = np.stack([b, g, r], axis=-1).astype(np.uint8).tobytes()
        bpp_row = w * 3
    elif bits == 32:
        rows = np.stack([b, g, r, np.zeros_like(r)], axis=-1).astype(np.uint8).tobytes()
        bpp_row = w * 4
    else:
        raise ValueError(bits)
    stride = (bpp_row + 3) & ~3
    pad = b"\0" * (stride - bpp_row)
    data = b"".join(rows[(h - 1 - y) * bpp_row:(h - y) * bpp_row] + pad for y in range(h))
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 14 + 40))
        f.write(header)
        f.write(data)


def write_ico(path, images):
    """Icon file with 32-bit BMP entries (and their AND masks), readable by
    every Windows version."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for img in images:
        w, h = img.size
        rgba = np.asarray(img.convert("RGBA"), dtype=np.uint8)
        bgra = rgba[..., [2, 1, 0, 3]][::-1].tobytes()
        mask_stride = ((w + 31) // 32) * 4
        mask = bytearray(mask_stride * h)
        for y in range(h):
            row = rgba[h - 1 - y]
            for x in range(w):
                if row[x, 3] == 0:
                    mask[y * mask_stride + x // 8] |= 0x80 >> (x % 8)
        blob = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(bgra) + len(mask), 0, 0, 0, 0)
        blob += bgra + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)))
        f.write(b"".join(entries))
        f.write(b"".join(blobs))


# ------------------------------------------------------------------- helpers

def font(path, size):
    if not os.path.exists(path):
        sys.exit("missing font %s (install fonts-nanum and fonts-urw-base35)" % path)
    return ImageFont.truetype(path, size)


def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def vgradient(w, h, stops):
    """Vertical gradient through (position, colour) stops."""
    ys = np.linspace(0.0, 1.0, h)[:, None]
    out = np.zeros((h, w, 3), dtype=np.float64)
    for c in range(3):
        out[..., c] = np.interp(ys, [s[0] for s in stops], [s[1][c] for s in stops])
    return Image.fromarray(np.clip(out, 0, 255).astype(np.uint8), "RGB")


def noise(w, h, seed, blur, amount):
    rnd = np.random.default_rng(seed)
    n = Image.fromarray((rnd.random((h, w)) * 255).astype(np.uint8), "L")
    if blur:
        n = n.filter(ImageFilter.GaussianBlur(blur))
    a = np.asarray(n, dtype=np.float64)
    a = (a - a.mean()) / (a.std() + 1e-9)
    return a * amount


def add_noise(img, seed, blur, amount):
    a = np.asarray(img, dtype=np.float64)
    n = noise(img.width, img.height, seed, blur, amount)
    a = a + n[..., None]
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8), img.mode)


def big(w, h):
    """A supersampled mask canvas and its drawing context."""
    m = Image.new("L", (w * SS, h * SS), 0)
    return m, ImageDraw.Draw(m)


def shrink(mask, w, h):
    return mask.resize((w, h), Image.BOX)


def S(*v):
    return [x * SS for x in v]


def paint(base, colour, mask):
    """Composites a flat colour (or an image) through a mask."""
    layer = colour if isinstance(colour, Image.Image) else Image.new("RGB", base.size, colour)
    return Image.composite(layer, base, mask)


def glow(base, mask, colour, radius, strength):
    g = mask.filter(ImageFilter.GaussianBlur(radius))
    g = g.point(lambda v: min(255, int(v * strength)))
    return Image.composite(Image.new("RGB", base.size, colour), base, g)


def shade(mask, light=(-0.6, -0.8), blur=2.0, depth=3.0):
    """Lambert-like relief from a mask: returns a float array, 0 flat, positive
    towards the light, negative away from it."""
    h = np.asarray(mask.filter(ImageFilter.GaussianBlur(blur)), dtype=np.float64) / 255.0
    gy, gx = np.gradient(h)
    return -(gx * light[0] + gy * light[1]) * depth * 10.0


def apply_shade(img, s, mask=None, hi=(255, 240, 200), lo=(0, 0, 0)):
    a = np.asarray(img, dtype=np.float64)
    pos = np.clip(s, 0, 1)[..., None]
    neg = np.clip(-s, 0, 1)[..., None]
    a = a * (1 - pos) + np.array(hi) * pos
    a = a * (1 - neg) + np.array(lo) * neg
    out = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8), "RGB")
    return Image.composite(out, img, mask) if mask is not None else out


def ring(mask, outer, inner):
    """The band between two erosions of a binary mask."""
    a = mask.filter(ImageFilter.MinFilter(outer * 2 + 1)) if outer else mask
    b = mask.filter(ImageFilter.MinFilter(inner * 2 + 1))
    return ImageChops.subtract(a, b)


def binary(mask, threshold=128):
    return mask.point(lambda v: 255 if v >= threshold else 0)


def text_mask(size, xy, text, fnt, anchor="mm", stroke=0):
    m = Image.new("L", size, 0)
    ImageDraw.Draw(m).text(xy, text, font=fnt, fill=255, anchor=anchor, stroke_width=stroke, stroke_fill=255)
    return m


def gold_fill(size, top=(255, 236, 160), mid=(224, 168, 64), bottom=(120, 70, 20)):
    return vgradient(size[0], size[1], [(0.0, top), (0.5, mid), (1.0, bottom)])


def cut_to_mask(img, mask):
    """Black outside the outline, never exactly black inside it."""
    a = np.asarray(img.convert("RGB"), dtype=np.uint8).copy()
    m = np.asarray(mask) >= 128
    inside_black = m & (a.sum(axis=2) == 0)
    a[inside_black] = (1, 1, 1)
    a[~m] = 0
    return Image.fromarray(a, "RGB")


def gem(draw, cx, cy, r, colour):
    """A faceted gem on a supersampled mask-free RGB drawing."""
    pts = [(cx, cy - r), (cx + r, cy), (cx, cy + r), (cx - r, cy)]
    draw.polygon(pts, fill=lerp(colour, (0, 0, 0), 0.45))
    draw.polygon([(cx, cy - r), (cx + r, cy), (cx, cy)], fill=lerp(colour, (255, 255, 255), 0.35))
    draw.polygon([(cx, cy - r), (cx - r, cy), (cx, cy)], fill=colour)
    draw.polygon([(cx - r, cy), (cx, cy + r), (cx, cy)], fill=lerp(colour, (0, 0, 0), 0.25))
    hr = max(1, r // 4)
    draw.ellipse([cx - r // 2 - hr, cy - r // 2 - hr, cx - r // 2 + hr, cy - r // 2 + hr],
                 fill=(255, 255, 255))


def set_gems(img, gems, glow_radius=0):
    """Faceted gems, each (x, y, radius, colour) in pixels, drawn
    supersampled onto img; with a glow of their colour when glow_radius is set."""
    w, h = img.size
    layer = Image.new("RGB", (w * SS, h * SS), (0, 0, 0))
    draw = ImageDraw.Draw(layer)
    m, md = big(w, h)
    for x, y, r, colour in gems:
        gem(draw, x * SS, y * SS, r * SS, colour)
        md.polygon(S(x, y - r, x + r, y, x, y + r, x - r, y), fill=255)
    mask = shrink(m, w, h)
    if glow_radius:
        img = glow(img, mask, gems[0][3], glow_radius, 0.8)
    return paint(img, layer.resize((w, h), Image.BOX), mask)


def draw_eyes(d, centres, cy, rx, ry, closed, look):
    """A pair of eyes on a supersampled drawing. look: rim, iris, inner iris,
    pupil half-width, lid and lash colours (a second lid colour shades its
    lower half when given)."""
    for cx in centres:
        box = S(cx - rx, cy - ry, cx + rx, cy + ry)
        if closed:
            d.ellipse(box, fill=look["lid"])
            if "lid_lower" in look:
                d.chord(box, 0, 180, fill=look["lid_lower"])
            d.arc(S(cx - rx, cy - ry - 1, cx + rx, cy + ry - 1), 15, 165, fill=look["lash"], width=SS * 2)
        else:
            d.ellipse(box, fill=look["rim"])
            d.ellipse(S(cx - rx + 1, cy - ry + 1, cx + rx - 1, cy + ry - 1), fill=look["iris"])
            d.ellipse(S(cx - rx + 3, cy - ry + 2, cx + rx - 3, cy + ry - 2), fill=look["iris_light"])
            p = look["pupil"]
            d.ellipse(S(cx - p, cy - ry + 1, cx + p, cy + ry - 1) if p < 2 else S(cx - p, cy - p, cx + p, cy + p),
                      fill=(16, 8, 6))
            # the glint: on a round pupil's upper left, beside a slit one
            gx, gy = (cx - p + 0.7, cy - p + 0.7) if p >= 2 else (cx - rx + 3, cy - ry + 2)
            d.ellipse(S(gx, gy, gx + 2, gy + 2), fill=(255, 255, 255))


# --------------------------------------------------------------- scenery

def ridge(rnd, w, base, rough, step):
    """Mountain ridge by midpoint displacement: y for every x."""
    n = 1
    while n < w:
        n *= 2
    pts = [base + rnd.uniform(-rough, rough), base + rnd.uniform(-rough, rough)]
    amp = rough
    while len(pts) < n + 1:
        nxt = []
        for i in range(len(pts) - 1):
            nxt.append(pts[i])
            nxt.append((pts[i] + pts[i + 1]) / 2 + rnd.uniform(-amp, amp))
        nxt.append(pts[-1])
        pts = nxt
        amp *= step
    return [pts[int(x * n / w)] for x in range(w)]


def mountains(img, seed, layers):
    rnd = random.Random(seed)
    w, h = img.size
    for base, rough, colour in layers:
        ys = ridge(rnd, w, base, rough, 0.55)
        m = Image.new("L", (w, h), 0)
        ImageDraw.Draw(m).polygon([(0, h)] + [(x, ys[x]) for x in range(w)] + [(w - 1, h)], fill=255)
        m = m.filter(ImageFilter.GaussianBlur(0.6))
        img = paint(img, colour, m)
    return img


def stars(img, seed, count, region):
    rnd = random.Random(seed)
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = region
    for _ in range(count):
        x, y = rnd.randrange(x0, x1), rnd.randrange(y0, y1)
        v = rnd.randrange(120, 256)
        d.point((x, y), fill=(v, v, min(255, v + 30)))
        if v > 235:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                d.point((x + dx, y + dy), fill=(v // 2, v // 2, v // 2 + 20))
    return img


def castle(size, x, ground, scale):
    """Silhouette of a hill-top keep with lit windows; returns (mask, windows)."""
    m, d = big(*size)
    wm, wd = big(*size)
    s = scale

    def tower(cx, width, height, roof):
        left, right = cx - width / 2, cx + width / 2
        top = ground - height
        d.rectangle(S(left, top, right, ground), fill=255)
        d.polygon([(left * SS - SS, top * SS), (cx * SS, (top - roof) * SS), (right * SS + SS, top * SS)], fill=255)
        for i in range(min(2, int(height // (12 * s)))):
            wy = top + 6 * s + i * 12 * s
            if wy + 3 * s < ground - 2:
                wd.rectangle(S(cx - 0.8 * s, wy, cx + 0.8 * s, wy + 2.6 * s), fill=255)

    d.rectangle(S(x - 22 * s, ground - 22 * s, x + 22 * s, ground), fill=255)
    for i in range(9):
        bx = x - 22 * s + i * 5.5 * s
        d.rectangle(S(bx, ground - 25 * s, bx + 2.75 * s, ground - 22 * s), fill=255)
    tower(x - 24 * s, 9 * s, 38 * s, 12 * s)
    tower(x + 24 * s, 9 * s, 34 * s, 11 * s)
    tower(x, 12 * s, 55 * s, 18 * s)
    tower(x - 11 * s, 7 * s, 30 * s, 9 * s)
    tower(x + 12 * s, 7 * s, 28 * s, 9 * s)
    d.rectangle(S(x - 3 * s, ground - 9 * s, x + 3 * s, ground), fill=0)
    d.ellipse(S(x - 3 * s, ground - 12 * s, x + 3 * s, ground - 6 * s), fill=0)
    wd.rectangle(S(x - 2.2 * s, ground - 8 * s, x + 2.2 * s, ground), fill=255)
    return shrink(m, *size), shrink(wm, *size)


def trees(size, seed, ground, count, height):
    rnd = random.Random(seed)
    m, d = big(*size)
    for _ in range(count):
        x = rnd.uniform(0, size[0])
        hgt = height * rnd.uniform(0.6, 1.2)
        wid = hgt * rnd.uniform(0.28, 0.4)
        base = ground + rnd.uniform(-3, 6)
        for k in range(3):
            t = base - hgt * k * 0.28
            d.polygon(S(x - wid * (1 - k * 0.22), t, x, t - hgt * 0.55, x + wid * (1 - k * 0.22), t), fill=255)
    return shrink(m, *size)


def fog(img, y, thickness, colour, strength):
    w, h = img.size
    ys = np.arange(h)[:, None]
    a = np.exp(-((ys - y) / thickness) ** 2) * strength
    n = noise(w, h, int(y * 7 + thickness), 12, 0.25)
    a = np.clip(a * (1 + n), 0, 1)
    m = Image.fromarray((np.broadcast_to(a, (h, w)) * 255).astype(np.uint8), "L")
    return Image.composite(Image.new("RGB", img.size, colour), img, m)


def moonlit_sky(img):
    w, h = img.size
    img = stars(img, 12, 260, (0, 0, w, 170))
    moon = Image.new("L", (w, h), 0)
    ImageDraw.Draw(moon).ellipse([224, 30, 268, 74], fill=255)
    img = glow(img, moon, (150, 170, 255), 18, 0.9)
    img = paint(img, (236, 236, 214), moon)
    craters = Image.new("L", (w, h), 0)
    cd = ImageDraw.Draw(craters)
    for cx, cy, r in ((238, 44, 5), (252, 58, 7), (244, 64, 3), (258, 42, 3)):
        cd.ellipse([cx - r, cy - r, cx + r, cy + r], fill=70)
    return paint(img, (190, 190, 176), ImageChops.multiply(craters.filter(ImageFilter.GaussianBlur(1.5)), moon))


def sunset_sky(img):
    w, h = img.size
    sun = Image.new("L", (w, h), 0)
    ImageDraw.Draw(sun).ellipse([170, 96, 236, 162], fill=255)
    img = glow(img, sun, (255, 220, 140), 24, 1.0)
    img = paint(img, (255, 240, 190), sun)
    clouds = Image.new("L", (w, h), 0)
    cd = ImageDraw.Draw(clouds)
    rnd = random.Random(43)
    for _ in range(26):
        cx, cy = rnd.uniform(-20, w), rnd.uniform(20, 120)
        cw, ch = rnd.uniform(40, 120), rnd.uniform(3, 7)
        cd.ellipse([cx, cy, cx + cw, cy + ch], fill=rnd.randrange(120, 220))
    clouds = clouds.filter(ImageFilter.GaussianBlur(2))
    img = paint(img, (120, 36, 60), clouds)
    lit = ImageChops.multiply(clouds, ImageChops.offset(clouds, 0, -2).point(lambda v: 255 - v))
    return paint(img, (255, 170, 110), lit)


# Each skin's landscape, back to front: sky gradient and its noise, what is in
# the sky, far ridges, the keep on its hill (x, ground, scale, wall colour,
# glow and window colours), near ridges, then fog banks and tree lines.
SCENES = {
    "night": dict(
        sky=[(0.0, (8, 10, 38)), (0.35, (24, 30, 84)), (0.62, (58, 52, 112)), (1.0, (20, 18, 44))],
        sky_noise=(11, 30, 6), sky_objects=moonlit_sky,
        far=(21, [(120, 26, (44, 46, 98)), (140, 22, (33, 34, 76))]),
        keep=(150, 128, 1.0, (22, 22, 50), (255, 190, 90), (255, 222, 140)),
        near=(23, [(158, 14, (24, 24, 56))]),
        front=[("fog", 150, 16, (120, 120, 190), 0.55), ("trees", 31, 200, 38, 30, (14, 16, 38)),
               ("fog", 215, 22, (80, 80, 150), 0.35), ("trees", 37, 250, 30, 38, (10, 12, 28))]),
    "dusk": dict(
        sky=[(0.0, (44, 10, 40)), (0.28, (128, 30, 52)), (0.5, (232, 106, 48)), (0.62, (255, 190, 96)),
             (1.0, (70, 20, 30))],
        sky_noise=(41, 25, 5), sky_objects=sunset_sky,
        far=(51, [(126, 24, (106, 36, 64)), (146, 20, (70, 22, 48))]),
        keep=(92, 136, 0.85, (40, 12, 32), (255, 170, 80), (255, 214, 130)),
        near=(53, [(162, 12, (48, 14, 34))]),
        front=[("fog", 156, 14, (230, 120, 100), 0.4), ("trees", 61, 204, 36, 30, (34, 10, 26)),
               ("fog", 222, 20, (150, 60, 70), 0.3), ("trees", 67, 252, 30, 38, (22, 6, 18))]),
}


def landscape(name):
    scene = SCENES[name]
    w, h = SKIN_W, SKIN_H
    img = add_noise(vgradient(w, h, scene["sky"]), *scene["sky_noise"])
    img = scene["sky_objects"](img)
    img = mountains(img, *scene["far"])
    x, ground, scale, wall, halo, windows = scene["keep"]
    keep, lights = castle((w, h), x, ground, scale)
    img = paint(img, wall, keep)
    img = glow(img, lights, halo, 2.5, 1.6)
    img = paint(img, windows, lights)
    img = mountains(img, *scene["near"])
    for layer in scene["front"]:
        if layer[0] == "fog":
            img = fog(img, *layer[1:])
        else:
            seed, line, count, height, colour = layer[1:]
            img = paint(img, colour, trees((w, h), seed, line, count, height))
    return img


def night_scene():
    return landscape("night")


def dusk_scene():
    return landscape("dusk")


# ------------------------------------------------------------- the creatures

def owl(base, eyes_closed):
    """The night skin's owl, perched on a branch, eyes inside the blink box."""
    w, h = base.size
    layer = Image.new("RGB", (w * SS, h * SS), (0, 0, 0))
    m, md = big(w, h)
    d = ImageDraw.Draw(layer)
    brown, dark, light, cream = (92, 66, 50), (50, 34, 28), (150, 118, 88), (214, 196, 160)

    # branch
    br_mask, bd = big(w, h)
    bd.polygon(S(262, 186, 300, 180, 360, 184, 410, 178, 450, 181, 450, 196, 400, 194, 350, 199, 300, 196, 262, 199),
               fill=255)
    bd.polygon(S(405, 182, 430, 160, 436, 163, 414, 186), fill=255)

    # body, wings, head and tufts
    md.ellipse(S(281, 86, 367, 192), fill=255)
    md.ellipse(S(282, 36, 364, 106), fill=255)
    md.polygon(S(288, 52, 290, 8, 312, 42), fill=255)
    md.polygon(S(358, 52, 356, 8, 334, 42), fill=255)
    d.ellipse(S(281, 86, 367, 192), fill=brown)
    d.ellipse(S(295, 100, 353, 188), fill=light)
    d.ellipse(S(282, 36, 364, 106), fill=brown)
    d.polygon(S(288, 52, 290, 8, 312, 42), fill=dark)
    d.polygon(S(358, 52, 356, 8, 334, 42), fill=dark)
    d.polygon(S(291, 46, 292, 18, 306, 42), fill=brown)
    d.polygon(S(355, 46, 354, 18, 340, 42), fill=brown)
    # wings
    d.chord(S(272, 96, 310, 196), 90, 270, fill=dark)
    d.chord(S(338, 96, 376, 196), 270, 90, fill=dark)
    md.chord(S(272, 96, 310, 196), 90, 270, fill=255)
    md.chord(S(338, 96, 376, 196), 270, 90, fill=255)
    for i in range(5):
        y = 118 + i * 14
        d.arc(S(276, y, 300, y + 18), 120, 240, fill=brown, width=SS * 2)
        d.arc(S(348, y, 372, y + 18), 300, 60, fill=brown, width=SS * 2)
    # chest feathers
    for row in range(6):
        for col in range(4 - (row % 2)):
            cx = 307 + col * 12 + (row % 2) * 6
            cy = 116 + row * 11
            d.arc(S(cx - 4, cy - 3, cx + 4, cy + 4), 20, 160, fill=(110, 84, 62), width=SS)
    # facial discs around the eyes
    d.ellipse(S(296, 54, 328, 88), fill=cream)
    d.ellipse(S(318, 54, 350, 88), fill=cream)
    d.ellipse(S(299, 57, 325, 85), fill=(232, 218, 186))
    d.ellipse(S(321, 57, 347, 85), fill=(232, 218, 186))
    # brow
    d.polygon(S(296, 56, 323, 64, 350, 56, 345, 52, 323, 59, 301, 52), fill=dark)
    # eyes: centres (312, 70) and (334, 70), inside the blink box 303..343 x 63..77
    draw_eyes(d, (312, 334), 70, 7, 7, eyes_closed,
              dict(rim=(40, 26, 20), iris=(255, 176, 30), iris_light=(255, 214, 80), pupil=3,
                   lid=(168, 136, 102), lid_lower=(138, 108, 80), lash=(40, 26, 20)))
    # beak
    d.polygon(S(319, 78, 327, 78, 323, 90), fill=(226, 180, 70))
    d.polygon(S(323, 78, 327, 78, 323, 90), fill=(170, 120, 40))
    # talons on the branch
    for cx in (306, 318, 330, 342):
        d.polygon(S(cx - 3, 184, cx + 3, 184, cx + 1, 191, cx - 1, 191), fill=(214, 170, 70))

    owl_mask = shrink(m, w, h)
    branch_mask = shrink(br_mask, w, h)
    out = base.copy()
    out = glow(out, owl_mask, (120, 130, 220), 6, 0.6)
    wood = add_noise(vgradient(w, h, [(0.0, (94, 64, 40)), (1.0, (40, 26, 18))]), 71, 1.5, 9)
    out = paint(out, wood, branch_mask)
    out = paint(out, layer.resize((w, h), Image.BOX), owl_mask)
    # moonlight rim on the owl's left side
    rim = ImageChops.subtract(owl_mask, ImageChops.offset(owl_mask, 2, 1))
    out = paint(out, (170, 180, 255), rim.point(lambda v: v // 2))
    # leaves on the branch
    leaves, ld = big(w, h)
    rnd = random.Random(73)
    for _ in range(14):
        lx, ly = rnd.uniform(372, 446), rnd.uniform(168, 190)
        ld.ellipse(S(lx - 5, ly - 2.5, lx + 5, ly + 2.5), fill=255)
    out = paint(out, (46, 92, 70), shrink(leaves, w, h))
    return out, ImageChops.lighter(owl_mask, branch_mask)


def dragon(base, eyes_closed):
    """The dusk skin's dragon on its crag, eyes inside the blink box."""
    w, h = base.size
    layer = Image.new("RGB", (w * SS, h * SS), (0, 0, 0))
    d = ImageDraw.Draw(layer)
    m, md = big(w, h)
    scale, deep, lightc, horn = (150, 40, 36), (84, 18, 24), (206, 88, 58), (222, 204, 160)

    crag, cd = big(w, h)
    cd.polygon(S(278, 283, 290, 214, 318, 196, 346, 204, 372, 188, 410, 196, 436, 214, 450, 224, 450, 283), fill=255)

    def both(shape, *args, **kw):
        getattr(d, shape)(*args, **kw)
        kw = dict(kw, fill=255)
        kw.pop("width", None)
        getattr(md, shape)(*args, **kw)

    # neck and shoulders behind the head
    both("polygon", S(350, 104, 403, 104, 412, 140, 426, 180, 326, 180, 340, 140), fill=deep)
    both("ellipse", S(318, 156, 434, 226), fill=deep)
    # wings half folded behind the shoulders: membrane between the arm and
    # three fingers, scalloped between the finger tips; the right one, seen
    # more from the side, mirrored at x 376.5 and narrower to stay inside
    for side in (1, -1):
        def X(x):
            return x if side == 1 else 753 - (334 + (x - 334) * 0.45)
        shoulder, wrist = (334, 150), (292, 88)
        tips = [(272, 146), (284, 178), (308, 194)]
        outline = [shoulder, wrist, tips[0]]
        for (x0, y0), (x1, y1) in zip(tips, tips[1:]):
            mx, my = (x0 + x1) / 2, (y0 + y1) / 2
            outline += [(mx + 5, my - 6), (x1, y1)]
        outline.append((330, 182))
        pts = [(X(x) * SS, y * SS) for x, y in outline]
        d.polygon(pts, fill=(104, 24, 30))
        md.polygon(pts, fill=255)
        for tx, ty in tips:
            d.line([(X(wrist[0]) * SS, wrist[1] * SS), (X(tx) * SS, ty * SS)], fill=(170, 70, 56), width=2 * SS)
        d.line([(X(shoulder[0]) * SS, shoulder[1] * SS), (X(wrist[0]) * SS, wrist[1] * SS)], fill=(190, 84, 60),
               width=3 * SS)
        d.polygon([(X(wrist[0]) * SS, (wrist[1] - 1) * SS), (X(wrist[0] - 6) * SS, (wrist[1] - 10) * SS),
                   (X(wrist[0] + 3) * SS, (wrist[1] - 2) * SS)], fill=horn)
    # horns sweeping above the window's top edge
    both("polygon", S(350, 70, 334, 38, 326, 4, 344, 34, 362, 64), fill=horn)
    both("polygon", S(403, 70, 419, 38, 427, 4, 409, 34, 391, 64), fill=horn)
    d.line(S(334, 38, 344, 34), fill=(170, 150, 110), width=SS)
    d.line(S(419, 38, 409, 34), fill=(170, 150, 110), width=SS)
    # skull
    both("ellipse", S(338, 56, 415, 112), fill=scale)
    # cheek frills
    both("polygon", S(340, 84, 322, 78, 330, 94, 316, 100, 342, 104), fill=deep)
    both("polygon", S(413, 84, 431, 78, 423, 94, 437, 100, 411, 104), fill=deep)
    # snout
    both("polygon", S(354, 98, 399, 98, 393, 140, 360, 140), fill=scale)
    both("ellipse", S(358, 126, 395, 146), fill=scale)
    d.ellipse(S(366, 132, 372, 138), fill=(40, 8, 12))
    d.ellipse(S(381, 132, 387, 138), fill=(40, 8, 12))
    d.line(S(362, 144, 376, 141, 391, 144), fill=(60, 10, 16), width=SS)
    # fangs
    for fx in (364, 388):
        d.polygon(S(fx - 2, 143, fx + 2, 143, fx, 150), fill=(250, 244, 224))
    # scales on the skull and snout
    for row in range(4):
        for col in range(5):
            cx = 356 + col * 10 + (row % 2) * 5
            cy = 100 + row * 9
            if 352 < cx < 400:
                d.arc(S(cx - 4, cy - 3, cx + 4, cy + 4), 200, 340, fill=lightc, width=SS)
    # belly plates down the chest
    for i in range(6):
        y = 156 + i * 9
        half = 20 - abs(i - 2.5) * 2
        d.rounded_rectangle(S(376.5 - half, y, 376.5 + half, y + 7), radius=3 * SS, fill=(196, 128, 70))
        d.line(S(376.5 - half + 2, y + 1, 376.5 + half - 2, y + 1), fill=(236, 180, 110), width=SS)
    for row in range(3):
        for col in range(3):
            for cx in (330 + col * 8 + (row % 2) * 4, 423 - col * 8 - (row % 2) * 4):
                cy = 170 + row * 11
                d.arc(S(cx - 4, cy - 3, cx + 4, cy + 4), 200, 340, fill=(130, 34, 34), width=SS)
    # brow ridges, above the blink box (which is 356..396 x 78..89)
    d.polygon(S(352, 70, 376, 76, 377, 72, 356, 64), fill=deep)
    d.polygon(S(401, 70, 377, 76, 376, 72, 397, 64), fill=deep)
    # eyes: centres (366, 84) and (387, 84)
    draw_eyes(d, (366, 387), 84, 8, 5, eyes_closed,
              dict(rim=(52, 8, 14), iris=(255, 196, 40), iris_light=(255, 236, 120), pupil=1.3,
                   lid=(170, 52, 42), lash=(52, 8, 14)))
    # claws on the crag
    for cx in (332, 346, 406, 420):
        d.polygon(S(cx - 4, 204, cx + 4, 204, cx + 1, 213, cx - 1, 213), fill=horn)
        md.polygon(S(cx - 4, 204, cx + 4, 204, cx + 1, 213, cx - 1, 213), fill=255)

    dragon_mask = shrink(m, w, h)
    crag_mask = shrink(crag, w, h)
    out = base.copy()
    rock = add_noise(vgradient(w, h, [(0.0, (92, 50, 52)), (1.0, (30, 14, 20))]), 81, 3.5, 7)
    out = paint(out, rock, crag_mask)
    out = apply_shade(out, shade(crag_mask, blur=3, depth=4), crag_mask, hi=(255, 180, 120))
    out = glow(out, dragon_mask, (255, 150, 60), 7, 0.5)
    out = paint(out, layer.resize((w, h), Image.BOX), dragon_mask)
    rim = ImageChops.subtract(dragon_mask, ImageChops.offset(dragon_mask, -2, 1))
    out = paint(out, (255, 190, 110), rim.point(lambda v: v * 2 // 3))
    return out, ImageChops.lighter(dragon_mask, crag_mask)


# -------------------------------------------------------------- skin frame

def skin_outline(creature_mask):
    m, d = big(SKIN_W, SKIN_H)
    d.rounded_rectangle(S(1, 24, 450, 279), radius=16 * SS, fill=255)
    # crest over the title
    d.polygon(S(52, 26, 92, 16, 128, 6, 140, 3, 152, 6, 188, 16, 228, 26), fill=255)
    d.ellipse(S(128, 0, 152, 22), fill=255)
    # corner studs
    for cx, cy in STUDS:
        d.ellipse(S(cx - 11, cy - 11, cx + 11, cy + 11), fill=255)
    outline = binary(shrink(m, SKIN_W, SKIN_H))
    # the creature may rise above the frame, but only inside the window area
    above = creature_mask.crop((0, 0, SKIN_W, SKIN_H))
    return ImageChops.lighter(outline, binary(above, 100))


def frame(img, outline, accent):
    """Gilded rim along the outline, with relief."""
    band = ring(outline, 0, 4)
    metal = gold_fill(img.size, top=lerp((255, 238, 170), accent, 0.2), mid=lerp((212, 156, 58), accent, 0.25),
                      bottom=(104, 60, 20))
    img = paint(img, metal, band)
    img = apply_shade(img, shade(outline, blur=1.6, depth=3.5), band, hi=(255, 250, 220), lo=(40, 20, 0))
    img = paint(img, (34, 18, 6), ring(outline, 0, 1))
    img = paint(img, (40, 24, 10), ring(outline, 4, 5))
    return img


def plate(img):
    """The control plate behind the progress bar, the status line and the
    buttons; the same pixels in both skins."""
    x0, y0, x1, y1 = PLATE
    w, h = img.size
    m, d = big(w, h)
    d.rounded_rectangle(S(x0, y0, x1, y1), radius=9 * SS, fill=255)
    pm = binary(shrink(m, w, h))
    slate = vgradient(w, h, [(0.0, (58, 46, 60)), (0.6, (36, 28, 40)), (1.0, (24, 18, 28))])
    slate = add_noise(slate, 91, 1.4, 2.5)
    img = paint(img, slate, pm)
    band = ring(pm, 0, 2)
    img = paint(img, gold_fill(img.size), band)
    img = apply_shade(img, shade(pm, blur=1.0, depth=3), band, hi=(255, 250, 220), lo=(40, 20, 0))
    img = paint(img, (20, 12, 6), ring(pm, 0, 1).point(lambda v: v // 2))
    # rivets
    dd = ImageDraw.Draw(img)
    for cx, cy in ((x0 + 6, y0 + 6), (x1 - 7, y0 + 6), (x0 + 6, y1 - 7), (x1 - 7, y1 - 7)):
        dd.ellipse([cx - 2, cy - 2, cx + 2, cy + 2], fill=(120, 80, 30))
        dd.ellipse([cx - 2, cy - 2, cx, cy], fill=(255, 226, 150))
    # progress trough
    px0, py0, px1, py1 = PROGRESS
    dd.rectangle([px0 - 2, py0 - 2, px1 + 1, py1 + 1], fill=(120, 84, 36))
    dd.rectangle([px0 - 1, py0 - 1, px1, py1], fill=(12, 8, 14))
    dd.line([px0 - 2, py1 + 1, px1 + 1, py1 + 1], fill=(230, 190, 110))
    dd.line([px1 + 1, py0 - 2, px1 + 1, py1 + 1], fill=(230, 190, 110))
    # status field, white under the text
    sx0, sy0, sx1, sy1 = STATUS
    dd.rectangle([sx0 - 3, sy0 - 3, sx1 + 2, sy1 + 2], fill=(120, 84, 36))
    dd.rectangle([sx0 - 2, sy0 - 2, sx1 + 1, sy1 + 1], fill=(255, 255, 255))
    dd.line([sx0 - 2, sy0 - 2, sx1 + 1, sy0 - 2], fill=(200, 196, 188))
    # divider above the buttons
    for x in range(x0 + 12, x1 - 12):
        t = 1 - abs((x - (x0 + x1) / 2) / ((x1 - x0) / 2))
        dd.point((x, 222), fill=lerp((40, 30, 40), (230, 184, 96), t))
    return img


def logo(img, accent):
    w, h = img.size
    big_size = (w * SS, h * SS)
    f = font(FONT_LOGO, 30 * SS)
    fk = font(FONT_KOREAN, 11 * SS)
    cx, cy = 138 * SS, 60 * SS
    word = text_mask(big_size, (cx, cy), "VELTO BRASK", f)
    outline_m = text_mask(big_size, (cx, cy), "VELTO BRASK", f, stroke=2 * SS)
    shadow = ImageChops.offset(outline_m, 2 * SS, 3 * SS)
    word, outline_m, shadow = (shrink(x, w, h) for x in (word, outline_m, shadow))
    img = paint(img, (0, 0, 0), shadow.filter(ImageFilter.GaussianBlur(1.5)).point(lambda v: v * 3 // 4))
    img = glow(img, outline_m, accent, 6, 0.7)
    img = paint(img, (40, 20, 6), outline_m)
    bands = vgradient(w, h, [(0.0, (255, 248, 210)), (0.16, (255, 248, 210)), (0.2, (244, 196, 90)),
                             (0.24, (170, 96, 28)), (1.0, (170, 96, 28))])
    img = paint(img, bands, word)
    img = apply_shade(img, shade(word, blur=0.8, depth=1.6), word, hi=(255, 255, 240), lo=(80, 36, 0))
    # subtitle with rules either side
    sub = text_mask(big_size, (cx, 84 * SS), "벨토 브라스크 온라인", fk)
    sub = shrink(sub, w, h)
    img = paint(img, (20, 10, 6), ImageChops.offset(sub, 1, 1))
    img = paint(img, (236, 214, 160), sub)
    dd = ImageDraw.Draw(img)
    for x0, x1 in ((44, 74), (202, 232)):
        for x in range(x0, x1):
            t = (x - x0) / (x1 - x0)
            t = t if x0 < 100 else 1 - t
            dd.point((x, 84), fill=lerp((60, 40, 30), (236, 200, 120), t))
    # jewel in the crest
    return set_gems(img, [(140, 12, 7, accent)], glow_radius=4)


def draw_skin(scene, creature, accent, eyes_closed):
    img = scene()
    img, creature_mask = creature(img, eyes_closed)
    outline = skin_outline(creature_mask)
    img = frame(img, outline, accent)
    img = plate(img)
    img = logo(img, accent)
    img = set_gems(img, [(x, y, 6, accent) for x, y in STUDS])  # the studs carry gems
    return cut_to_mask(img, outline), outline


# -------------------------------------------------------------------- buttons

BUTTON_STYLE = {
    # fill top, fill bottom, text colour
    "run": ((70, 150, 90), (18, 64, 34), (255, 244, 200)),
    "cancel": ((150, 52, 48), (70, 16, 20), (255, 232, 210)),
    "options": ((72, 82, 150), (24, 28, 76), (230, 236, 255)),
}


def draw_button(plate_img, name, lang, state):
    x, y, bw, bh = BUTTONS[name]
    bg = plate_img.crop((x, y, x + bw, y + bh))
    top, bottom, ink = BUTTON_STYLE[name]
    if state == "disabled":
        grey = lambda c: lerp(c, (sum(c) // 3,) * 3, 0.85)
        top, bottom, ink = grey(top), grey(bottom), (206, 202, 194)
    if state == "pressed":
        top, bottom = lerp(bottom, (0, 0, 0), 0.1), lerp(top, (0, 0, 0), 0.2)
    m, d = big(bw, bh)
    d.rounded_rectangle(S(1, 1, bw - 2, bh - 2), radius=8 * SS, fill=255)
    shape = binary(shrink(m, bw, bh))
    m2, d2 = big(bw, bh)
    d2.rounded_rectangle(S(4, 4, bw - 5, bh - 5), radius=5 * SS, fill=255)
    face = shrink(m2, bw, bh)

    img = bg.copy()
    rim_colours = ((255, 236, 160), (214, 156, 58), (96, 56, 16))
    if state == "disabled":
        rim_colours = ((200, 196, 188), (140, 136, 130), (70, 68, 66))
    img = paint(img, gold_fill((bw, bh), *rim_colours), shape)
    light = (0.6, 0.8) if state == "pressed" else (-0.6, -0.8)
    img = apply_shade(img, shade(shape, light=light, blur=1.2, depth=3), shape, hi=(255, 250, 230), lo=(30, 16, 0))
    img = paint(img, (30, 18, 8), ring(shape, 0, 1).point(lambda v: v * 2 // 3))
    fill = vgradient(bw, bh, [(0.0, lerp(top, (255, 255, 255), 0.25)), (0.45, top), (0.55, bottom),
                              (1.0, lerp(bottom, top, 0.3))])
    fill = add_noise(fill, zlib.crc32((name + state).encode()), 0.7, 3)
    img = paint(img, fill, face)
    img = paint(img, (20, 10, 4), ImageChops.subtract(face, face.filter(ImageFilter.MinFilter(3))).point(lambda v: v // 2))
    # gloss on the upper half of the face
    if state != "pressed":
        gloss, gd = big(bw, bh)
        gd.rounded_rectangle(S(6, 5, bw - 7, bh // 2), radius=4 * SS, fill=90)
        img = paint(img, (255, 255, 255), ImageChops.multiply(shrink(gloss, bw, bh), face))

    label = LABELS[lang][name]
    if lang == "ko":
        fnt = font(FONT_KOREAN, (17 if name == "run" else 14) * SS)
    else:
        fnt = font(FONT_LATIN, (17 if name == "run" else 12 if name == "options" else 13) * SS)
    dx = 1 if state == "pressed" else 0
    cx = (bw / 2 + (6 if name == "run" else 0) + dx) * SS
    cy = (bh / 2 + dx) * SS
    t = shrink(text_mask((bw * SS, bh * SS), (cx, cy), label, fnt), bw, bh)
    to = shrink(text_mask((bw * SS, bh * SS), (cx, cy), label, fnt, stroke=SS), bw, bh)
    if state != "disabled":
        img = paint(img, (0, 0, 0), ImageChops.offset(to, 1, 1).point(lambda v: v * 2 // 3))
        img = paint(img, (20, 10, 4), to.point(lambda v: v * 3 // 4))
        img = paint(img, gold_fill((bw, bh), (255, 255, 230), ink, lerp(ink, (200, 150, 60), 0.6)), t)
    else:
        img = paint(img, (24, 22, 20), to.point(lambda v: v // 2))
        img = paint(img, ink, t)
    if name == "run":
        colour = (120, 255, 150) if state != "disabled" else (170, 170, 170)
        img = set_gems(img, [(16 + dx, bh // 2 + dx, 6, colour)])  # a gem before the label
    return img


# ---------------------------------------------------------------- news window

NEWS_W, NEWS_OPEN_H, NEWS_STRIP_H = 452, 320, 27
BROWSER = (5, 27, 447, 301)


def news_strip(img, folded):
    w = NEWS_W
    dd = ImageDraw.Draw(img)
    strip = vgradient(w, NEWS_STRIP_H, [(0.0, (92, 62, 44)), (0.5, (58, 36, 28)), (1.0, (34, 20, 18))])
    strip = add_noise(strip, 101, 0.8, 5)
    img.paste(strip, (0, 0))
    big_size = (w * SS, NEWS_STRIP_H * SS)
    f = font(FONT_LATIN_SMALL, 12 * SS)
    fk = font(FONT_KOREAN_SANS, 11 * SS)
    title = text_mask(big_size, (22 * SS, 14 * SS), "NEWS", f, anchor="lm")
    sub = text_mask(big_size, (70 * SS, 14 * SS), "새소식 · 공지사항", fk, anchor="lm")
    title, sub = shrink(title, w, NEWS_STRIP_H), shrink(sub, w, NEWS_STRIP_H)
    canvas = img.crop((0, 0, w, NEWS_STRIP_H))
    canvas = paint(canvas, (0, 0, 0), ImageChops.offset(title, 1, 1))
    canvas = paint(canvas, gold_fill((w, NEWS_STRIP_H), (255, 246, 200), (236, 180, 70), (170, 100, 30)), title)
    canvas = paint(canvas, (0, 0, 0), ImageChops.offset(sub, 1, 1))
    canvas = paint(canvas, (226, 206, 170), sub)
    canvas = set_gems(canvas, [(12, 14, 5, (120, 200, 255))])
    img.paste(canvas, (0, 0))
    dd = ImageDraw.Draw(img)
    # rule between title and fold button
    for x in range(168, 424):
        t = min(1.0, (x - 168) / 60.0, (424 - x) / 60.0)
        dd.point((x, 13), fill=lerp((58, 36, 28), (200, 150, 70), t))
        dd.point((x, 14), fill=lerp((58, 36, 28), (90, 56, 24), t))
    # fold button, clickable inside 434..444 x 7..16
    dd.rectangle([432, 5, 446, 18], fill=(140, 96, 40))
    dd.rectangle([433, 6, 445, 17], fill=(44, 26, 20))
    dd.line([432, 5, 446, 5], fill=(255, 226, 150))
    dd.line([432, 5, 432, 18], fill=(255, 226, 150))
    if folded:
        dd.polygon([(435, 9), (443, 9), (439, 14)], fill=(255, 220, 130))
    else:
        dd.polygon([(435, 14), (443, 14), (439, 9)], fill=(255, 220, 130))
    return img


def draw_news(folded):
    h = NEWS_STRIP_H if folded else NEWS_OPEN_H
    w = NEWS_W
    m, d = big(w, h)
    if folded:
        d.rounded_rectangle(S(0, 0, w - 1, h - 1), radius=10 * SS, fill=255)
    else:
        d.rounded_rectangle(S(0, 0, w - 1, 40), radius=10 * SS, fill=255)
        d.rounded_rectangle(S(0, 20, w - 1, h - 1), radius=14 * SS, fill=255)
    outline = binary(shrink(m, w, h))
    img = Image.new("RGB", (w, h), (40, 28, 30))
    if not folded:
        body = vgradient(w, h, [(0.0, (64, 44, 40)), (1.0, (26, 18, 22))])
        img = add_noise(body, 103, 0.8, 5)
        # parchment where the page shows (seen only when no browser covers it)
        bx0, by0, bx1, by1 = BROWSER
        parchment = vgradient(bx1 - bx0, by1 - by0, [(0.0, (242, 230, 200)), (1.0, (222, 204, 166))])
        parchment = add_noise(parchment, 107, 6, 6)
        img.paste(parchment, (bx0, by0))
        dd = ImageDraw.Draw(img)
        dd.rectangle([bx0 - 1, by0 - 1, bx1, by1], outline=(120, 84, 36))
        emblem = text_mask((w, h), (w // 2, (by0 + by1) // 2), "VELTO BRASK", font(FONT_LOGO, 34))
        img = paint(img, (206, 186, 146), emblem)
        # bottom border ornament
        for i, cx in enumerate(range(40, w - 30, 62)):
            dd.ellipse([cx - 2, 308, cx + 2, 312], fill=(210, 160, 70))
    img = news_strip(img, folded)
    band = ring(outline, 0, 3)
    img = paint(img, gold_fill((w, h)), band)
    img = apply_shade(img, shade(outline, blur=1.4, depth=3), band, hi=(255, 250, 220), lo=(40, 20, 0))
    img = paint(img, (30, 16, 6), ring(outline, 0, 1))
    if not folded:
        dd = ImageDraw.Draw(img)
        dd.line([3, NEWS_STRIP_H - 1, w - 4, NEWS_STRIP_H - 1], fill=(150, 104, 40))
    return cut_to_mask(img, outline)


# ----------------------------------------------------------------------- icon

def draw_icon(size):
    k = 8
    s = size * k
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    shield = [(s * 0.12, s * 0.1), (s * 0.88, s * 0.1), (s * 0.88, s * 0.5), (s * 0.5, s * 0.95), (s * 0.12, s * 0.5)]
    d.polygon(shield, fill=(110, 64, 20, 255))
    inner = [(s * 0.2, s * 0.17), (s * 0.8, s * 0.17), (s * 0.8, s * 0.48), (s * 0.5, s * 0.84), (s * 0.2, s * 0.48)]
    d.polygon(inner, fill=(40, 30, 90, 255))
    d.polygon([(s * 0.2, s * 0.17), (s * 0.8, s * 0.17), (s * 0.5, s * 0.4)], fill=(70, 60, 140, 255))
    f = font(FONT_LOGO, int(s * 0.56))
    d.text((s * 0.5 + k, s * 0.47 + k), "V", font=f, fill=(0, 0, 0, 200), anchor="mm")
    d.text((s * 0.5, s * 0.47), "V", font=f, fill=(255, 214, 100, 255), anchor="mm")
    d.line(shield + [shield[0]], fill=(255, 226, 150, 255), width=max(k, s // 24))
    return img.resize((size, size), Image.LANCZOS)


# ----------------------------------------------------------------------- main

def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    os.makedirs(out, exist_ok=True)
    skins = {0: (night_scene, owl, (110, 170, 255)), 1: (dusk_scene, dragon, (255, 120, 80))}
    plate_img = None
    for n, (scene, creature, accent) in skins.items():
        open_img, _ = draw_skin(scene, creature, accent, eyes_closed=False)
        closed_img, _ = draw_skin(scene, creature, accent, eyes_closed=True)
        write_bmp(os.path.join(out, "skin%d.bmp" % n), open_img, 24)
        x, y, bw, bh = BLINK[n]
        write_bmp(os.path.join(out, "blink%d.bmp" % n), closed_img.crop((x, y, x + bw, y + bh)), 24)
        diff = ImageChops.difference(open_img, closed_img).getbbox()
        if diff and not (x <= diff[0] and y <= diff[1] and diff[2] <= x + bw and diff[3] <= y + bh):
            sys.exit("skin %d: the closed eyes reach outside the blink box (%s)" % (n, diff))
        if n == 0:
            plate_img = open_img
    for lang, bits in (("ko", 16), ("en", 32)):
        for name in BUTTONS:
            for state in ("normal", "pressed", "disabled"):
                write_bmp(os.path.join(out, "%s_%s_%s.bmp" % (name, lang, state)),
                          draw_button(plate_img, name, lang, state), bits)
    write_bmp(os.path.join(out, "news_open.bmp"), draw_news(False), 24)
    write_bmp(os.path.join(out, "news_folded.bmp"), draw_news(True), 24)
    write_ico(os.path.join(out, "launcher.ico"), [draw_icon(48), draw_icon(32), draw_icon(16)])


if __name__ == "__main__":
    main()
