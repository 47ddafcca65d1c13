#!/usr/bin/env python3
"""Draws the window and package icons (an orange ladder on a near-black rounded square).

Writes 32x32.rgba (the raw pixels the program carries), 32x32.png, 128x128.png, 256x256.png and
icon.ico beside this script. Standard library only; re-run after changing the drawing.
"""
import os
import struct
import zlib

BACKGROUND = (20, 20, 22)
MARK = (255, 138, 31)
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_mark(x, y):
    # Two rails and four rungs, in unit coordinates.
    rails = [(0.28, 0.38), (0.62, 0.72)]
    if 0.16 <= y <= 0.84 and any(a <= x <= b for a, b in rails):
        return True
    for top in (0.22, 0.38, 0.54, 0.70):
        if top <= y <= top + 0.08 and 0.28 <= x <= 0.72:
            return True
    return False


def draw(size):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            cover = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_rounded_square(x, y, 0.19):
                        cover += 1
                        mark += inside_mark(x, y)
            n = SAMPLES * SAMPLES
            if cover == 0:
                pixels += bytes(4)
                continue
            t = mark / cover
            rgb = [round(b + (m - b) * t) for b, m in zip(BACKGROUND, MARK)]
            pixels += bytes(rgb + [round(255 * cover / n)])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    pngs = {}
    for size in (32, 128, 256):
        rgba = draw(size)
        if size == 32:
            with open(os.path.join(here, "32x32.rgba"), "wb") as f:
                f.write(rgba)
        pngs[size] = png(size, rgba)
        with open(os.path.join(here, f"{size}x{size}.png"), "wb") as f:
            f.write(pngs[size])
    with open(os.path.join(here, "icon.ico"), "wb") as f:
        f.write(ico([(32, pngs[32]), (256, pngs[256])]))


if __name__ == "__main__":
    main()
