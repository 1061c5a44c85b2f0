#!/usr/bin/env python3
"""Draws the user interface's pictures into src/gui/images (run after changing one; the
PNGs are committed). Standard library only: each picture is a function of the pixel
position, written as an 8-bit RGBA PNG, edges smoothed by 4x4 supersampling."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "gui", "images")


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def coverage(x, y, inside, n=4):
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside(x + (i + 0.5) / n, y + (j + 0.5) / n):
                hits += 1
    return hits * 255 // (n * n)


def round_mask(size=128):
    # White, opaque inside the circle that fills the square, clear outside: the avatar
    # pictures take their round shape from its alpha.
    r = size / 2.0

    def inside(px, py):
        return (px - r) ** 2 + (py - r) ** 2 <= r * r

    return lambda x, y: (255, 255, 255, coverage(x, y, inside))


def main():
    os.makedirs(OUT, exist_ok=True)
    png(os.path.join(OUT, "roundmask.png"), 128, 128, round_mask())


if __name__ == "__main__":
    main()
