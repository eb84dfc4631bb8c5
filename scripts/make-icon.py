#!/usr/bin/python3
"""Draws the window icon: a green rounded square with a white speech mark
and three transcript lines. Writes a 256x256 RGBA PNG to the given path."""
import struct, sys, zlib

N = 256
ACCENT = (0x1E, 0x6B, 0x50)
WHITE = (0xFF, 0xFF, 0xFF)


def cover(px, py, inside, ss=4):
    hit = 0
    for i in range(ss):
        for j in range(ss):
            if inside(px + (i + 0.5) / ss, py + (j + 0.5) / ss):
                hit += 1
    return hit / (ss * ss)


def rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mark(x, y):
    bubble = rounded(x, y, 52, 60, 204, 170, 34)
    tail = 70 <= x <= 110 and 160 <= y <= 206 and (x - 70) <= (206 - y) * 0.9
    return bubble or tail


def lines(x, y):
    return any(rounded(x, y, 80, yy, xe, yy + 14, 7) for yy, xe in ((84, 176), (108, 160), (132, 140)))


rows = []
for y in range(N):
    row = bytearray([0])
    for x in range(N):
        bg = cover(x, y, lambda a, b: rounded(a, b, 8, 8, 248, 248, 52))
        fg = cover(x, y, mark)
        ln = cover(x, y, lines)
        # lines are cut out of the white mark, showing the accent again
        white = max(0.0, fg - ln)
        col = [round(ACCENT[k] * (1 - white) + WHITE[k] * white) for k in range(3)]
        row += bytes(col + [round(255 * bg)])
    rows.append(bytes(row))


def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
