#!/usr/bin/python3
"""Draws the tray images and the application icon as PNG files.

Run from anywhere with Debian's Python (no imaging library needed):
    /usr/bin/python3 app/resources/make_icons.py
It rewrites, beside this script:
    tray-off.png, tray-on.png                     the tray icon, 64 x 64
    icons/hicolor/<n>x<n>/apps/com.kestrava.quenda.png   the application icon

The picture is drawn on a 64-unit grid: a dark rounded square that fills the
image (1-unit grey rim, transparent corners), four vertical level bars centred
on the middle row and a round dot to their right, the dot grey while cleaning
is off and lime while it is on. The colours are the page's palette: surface
#141413, rim (38, 38, 38), faint #5e5a52, muted #a6a196, lime #c8f05a. Every
pixel is sampled 8 x 8 times so that edges are smooth at every size.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

SURFACE = (0x14, 0x14, 0x13)
RIM = (38, 38, 38)
FAINT = (0x5E, 0x5A, 0x52)
MUTED = (0xA6, 0xA1, 0x96)
LIME = (0xC8, 0xF0, 0x5A)

GRID = 64.0
CORNER_RADIUS = 14.0
RIM_WIDTH = 1.0
# (left edge, width, height) of each bar, on the 64-unit grid; the bars are
# centred on the middle row (y = 32).
BARS = [(16.0, 3.0, 12.0), (22.0, 3.0, 26.0), (28.0, 2.0, 18.0), (33.0, 3.0, 30.0)]
DOT_CENTRE = (44.0, 32.0)
DOT_RADIUS = 4.0
SAMPLES = 8


def inside_rounded_square(x, y, inset):
    lo, hi = inset, GRID - inset
    r = CORNER_RADIUS - inset
    if x < lo or x >= hi or y < lo or y >= hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y, dot):
    """The colour at grid point (x, y), or None where the image is clear."""
    if not inside_rounded_square(x, y, 0.0):
        return None
    if not inside_rounded_square(x, y, RIM_WIDTH):
        return RIM
    for left, width, height in BARS:
        if left <= x < left + width and 32.0 - height / 2 <= y < 32.0 + height / 2:
            return FAINT
    if (x - DOT_CENTRE[0]) ** 2 + (y - DOT_CENTRE[1]) ** 2 <= DOT_RADIUS ** 2:
        return dot
    return SURFACE


def render(size, dot):
    """RGBA rows of the picture at size x size pixels (straight alpha)."""
    scale = GRID / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) * scale,
                                  (py + (sy + 0.5) / SAMPLES) * scale, dot)
                    if c is not None:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            if hits == 0:
                row += bytes(4)
            else:
                row += bytes(round(a / hits) for a in acc)
                row.append(round(255 * hits / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + r for r in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    write(os.path.join(HERE, "tray-off.png"), png(64, render(64, MUTED)))
    write(os.path.join(HERE, "tray-on.png"), png(64, render(64, LIME)))
    for n in (16, 24, 32, 48, 64, 128, 256):
        write(os.path.join(HERE, "icons", "hicolor", "%dx%d" % (n, n), "apps",
                           "com.kestrava.quenda.png"), png(n, render(n, LIME)))


if __name__ == "__main__":
    main()
