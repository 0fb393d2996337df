#!/usr/bin/env python3
"""Draws glsharecheck's emblem and writes it as a Windows icon file.

The emblem is two overlapping windows, blue behind and orange in front, whose
overlap is green: two contexts sharing one space. The file holds eight images,
in this order: 32x32 and 16x16 at 4 bits per pixel, 48x48, 32x32 and 16x16 at
8 bits per pixel, 48x48, 32x32 and 16x16 at 32 bits per pixel (with alpha).

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys

IMAGES = [(32, 4), (16, 4), (48, 8), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]

TRANSPARENT = None
OUTLINE = (24, 24, 40)
BACK = (40, 100, 210)
BACK_BAR = (20, 50, 130)
FRONT = (240, 140, 30)
FRONT_BAR = (170, 80, 10)
SHARED = (60, 176, 70)

# The 16 colours of the standard Windows 4-bit palette.
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

BACK_RECT = (0.06, 0.06, 0.66, 0.66)
FRONT_RECT = (0.34, 0.34, 0.94, 0.94)
OUTLINE_WIDTH = 0.06
BAR_HEIGHT = 0.14


def inside(rect, x, y, margin=0.0):
    x0, y0, x1, y1 = rect
    return x0 + margin <= x < x1 - margin and y0 + margin <= y < y1 - margin


def colour_at(x, y):
    """Colour of the emblem at a point of the unit square (y grows downwards)."""
    for rect, fill, bar in ((FRONT_RECT, FRONT, FRONT_BAR), (BACK_RECT, BACK, BACK_BAR)):
        if not inside(rect, x, y):
            continue
        if not inside(rect, x, y, OUTLINE_WIDTH):
            return OUTLINE
        if y < rect[1] + OUTLINE_WIDTH + BAR_HEIGHT:
            return bar
        if rect is FRONT_RECT and inside(BACK_RECT, x, y):
            return SHARED
        return fill
    return TRANSPARENT


def render(size):
    """Rows of (r, g, b, coverage) pixels, top row first, 4x4 supersampled."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            samples = [colour_at((px + (sx + 0.5) / 4) / size, (py + (sy + 0.5) / 4) / size)
                       for sy in range(4) for sx in range(4)]
            solid = [s for s in samples if s is not TRANSPARENT]
            if not solid:
                row.append((0, 0, 0, 0.0))
                continue
            r, g, b = (round(sum(c[i] for c in solid) / len(solid)) for i in range(3))
            row.append((r, g, b, len(solid) / len(samples)))
        rows.append(row)
    return rows


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def and_mask(rows, size):
    """1 bit per pixel, set where the pixel is transparent; bottom row first."""
    out = b""
    for row in reversed(rows):
        bits = 0
        for px, (_, _, _, cover) in enumerate(row):
            if cover < 0.5:
                bits |= 1 << (size - 1 - px)
        out += padded(bits.to_bytes(size // 8, "big"))
    return out


def palette_image(rows, size, bpp, palette):
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    table += b"\0" * (4 * (1 << bpp) - len(table))
    xor = b""
    for row in reversed(rows):
        indices = [nearest(palette, px[:3]) if px[3] >= 0.5 else 0 for px in row]
        if bpp == 4:
            line = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        else:
            line = bytes(indices)
        xor += padded(line)
    return table, xor


def truecolour_image(rows):
    xor = b""
    for row in reversed(rows):
        for r, g, b, cover in row:
            xor += struct.pack("<BBBB", b, g, r, round(255 * cover))
    return b"", xor


def image(size, bpp, palette8):
    rows = render(size)
    if bpp == 32:
        table, xor = truecolour_image(rows)
    else:
        table, xor = palette_image(rows, size, bpp, VGA16 if bpp == 4 else palette8)
    mask = and_mask(rows, size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + table + xor + mask


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    palette8 = [OUTLINE, BACK, BACK_BAR, FRONT, FRONT_BAR, SHARED]
    # Edge pixels blend two colours: give the 8-bit palette a ramp between each
    # pair so that they keep their blend.
    for a in list(palette8):
        for b in list(palette8):
            for t in (0.25, 0.5, 0.75):
                palette8.append(tuple(round(a[i] * (1 - t) + b[i] * t) for i in range(3)))
    palette8 = list(dict.fromkeys(palette8))[:256]

    blobs = [image(size, bpp, palette8) for size, bpp in IMAGES]
    offset = 6 + 16 * len(IMAGES)
    out = struct.pack("<HHH", 0, 1, len(IMAGES))
    for (size, bpp), blob in zip(IMAGES, blobs):
        colours = 16 if bpp == 4 else 0
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(blobs))


if __name__ == "__main__":
    main()
