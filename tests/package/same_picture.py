#!/usr/bin/env python3
"""same_picture.py <png> <bmp>: exit 0 when the PNG shows exactly the pixels,
alpha included, of the 32-bit BMP (the icon the program embeds)."""
import struct
import sys
import zlib


def png_rgba(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6), "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def bmp_rgba(path):
    data = open(path, "rb").read()
    off = struct.unpack("<I", data[10:14])[0]
    w, h, _, bits = struct.unpack("<iiHH", data[18:30])
    assert bits == 32, "not a 32-bit BMP"
    rows = []
    for y in range(abs(h)):
        src = abs(h) - 1 - y if h > 0 else y
        line = data[off + src * w * 4:off + (src + 1) * w * 4]
        rows.append(bytes(v for i in range(0, len(line), 4) for v in (line[i + 2], line[i + 1], line[i], line[i + 3])))
    return w, abs(h), rows


got, want = png_rgba(sys.argv[1]), bmp_rgba(sys.argv[2])
if got != want:
    sys.exit(f"{sys.argv[1]} ({got[0]} x {got[1]}) does not show the pixels of {sys.argv[2]} ({want[0]} x {want[1]})")
