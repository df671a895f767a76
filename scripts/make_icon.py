#!/usr/bin/env python3
"""Draws the program's icon, an adhesive plaster laid diagonally, and writes it as a
Windows icon file with 16, 32 and 48 pixel images (32-bit colour with alpha).

The icon is kept in the repository; run this again only to change its design:
    scripts/make_icon.py shell/resources/selfpatch.ico
"""
import math
import struct
import sys

SIZES = (16, 32, 48)
SAMPLES = 4  # per axis, for smooth edges

STRIP = (0xE0, 0xA8, 0x6C)   # the plaster's adhesive strip
EDGE = (0x8A, 0x5A, 0x2E)    # its outline
PAD = (0xF7, 0xE4, 0xC8)     # the pad in the middle
HOLE = (0xB8, 0x82, 0x4C)    # the small holes of the strip


def rounded_box_distance(x, y, half_w, half_h, radius):
    """Signed distance from (x, y) to a rounded box centred at the origin."""
    qx = abs(x) - (half_w - radius)
    qy = abs(y) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def colour_at(u, v):
    """Colour and coverage of the point (u, v) in the unit square, or None."""
    # Turn the plane by 45 degrees so that the strip runs from lower left to upper right.
    x, y = u - 0.5, v - 0.5
    c = math.sqrt(0.5)
    sx, sy = (x - y) * c, (x + y) * c
    d = rounded_box_distance(sx, sy, 0.47, 0.17, 0.16)
    if d > 0:
        return None
    if d > -0.035:
        return EDGE
    if abs(sx) < 0.13 and abs(sy) < 0.115:
        return PAD
    for hx in (-0.32, -0.22, 0.22, 0.32):
        for hy in (-0.06, 0.06):
            if math.hypot(sx - hx, sy - hy) < 0.022:
                return HOLE
    return STRIP


def render(size):
    """BGRA rows, top row first."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    u = (px + (sx + 0.5) / SAMPLES) / size
                    v = (py + (sy + 0.5) / SAMPLES) / size
                    colour = colour_at(u, 1.0 - v)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered:
                row += bytes((b // covered, g // covered, r // covered, 255 * covered // SAMPLES**2))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def icon_image(size):
    """One image of an icon file: a bitmap header, the pixels bottom-up, the AND mask."""
    rows = render(size)
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(reversed(rows))
    return header + pixels + bytes(mask_row * size)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    images = [icon_image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
