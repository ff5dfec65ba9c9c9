#!/usr/bin/env python3
"""Draws Mirava's icons and its logo: a white screen outline with a green dot
inside and a white upward triangle at its lower edge, on a dark rounded square.

Writes icons/32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico,
icon-256.png (the default window icon) and frontend/assets/mirava_mark.png
(1024 x 1024). Pure Python (zlib only), so it runs on a bare machine:

    python3 scripts/draw-icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BACKGROUND = (0x24, 0x21, 0x1d)
WHITE = (0xf5, 0xf0, 0xe0)
GREEN = (0x66, 0xb3, 0x8a)


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance from a point to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def triangle(px, py, cx, top, bottom, half_base):
    """Signed distance (approximate, exact enough for edges) to an upward triangle."""
    # Three half-planes: the base and the two slanted sides.
    d_base = py - bottom
    height = bottom - top
    length = math.hypot(half_base, height)
    nx, ny = height / length, -half_base / length
    d_right = (px - cx) * nx + (py - top) * ny
    d_left = -(px - cx) * nx + (py - top) * ny
    return max(d_base, d_right, d_left)


def coverage(d):
    return min(max(0.5 - d, 0.0), 1.0)


def draw(size):
    s = size / 1024.0
    rows = []
    for y in range(size):
        row = bytearray()
        py = y + 0.5
        for x in range(size):
            px = x + 0.5
            # The dark rounded square.
            a_bg = coverage(rounded_box(px, py, 512 * s, 512 * s, 480 * s, 480 * s, 200 * s))
            r, g, b = BACKGROUND
            # The screen outline: a rounded frame, open where the triangle stands.
            outer = rounded_box(px, py, 512 * s, 452 * s, 300 * s, 206 * s, 56 * s)
            frame = max(outer, -(outer + 44 * s))
            gap = abs(px - 512 * s) - 132 * s
            if py > 560 * s:
                frame = max(frame, -gap)
            tri = triangle(px, py, 512 * s, 560 * s, 792 * s, 150 * s)
            dot = math.hypot(px - 512 * s, py - 430 * s) - 78 * s
            for dist, colour in ((frame, WHITE), (tri, WHITE), (dot, GREEN)):
                c = coverage(dist)
                if c > 0.0:
                    r = r + (colour[0] - r) * c
                    g = g + (colour[1] - g) * c
                    b = b + (colour[2] - b) * c
            row += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(a_bg * 255 + 0.5)))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    count = len(images)
    out = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return out + entries + blobs


def icns(images):
    kinds = {128: b"ic07", 256: b"ic08", 512: b"ic09", 1024: b"ic10"}
    body = b"".join(kinds[size] + struct.pack(">I", len(data) + 8) + data for size, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    path = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main():
    pngs = {size: png(draw(size), size) for size in (16, 32, 48, 64, 128, 256, 512, 1024)}
    write("icons/32x32.png", pngs[32])
    write("icons/128x128.png", pngs[128])
    write("icons/128x128@2x.png", pngs[256])
    write("icons/icon-256.png", pngs[256])
    write("icons/icon.ico", ico([(s, pngs[s]) for s in (256, 128, 64, 48, 32, 16)]))
    write("icons/icon.icns", icns([(s, pngs[s]) for s in (128, 256, 512, 1024)]))
    write("frontend/assets/mirava_mark.png", pngs[1024])


if __name__ == "__main__":
    main()
