#!/usr/bin/env python3
"""Writes the image fuzz target's seeds into corpus/image: small PNGs
(grey, RGB, RGBA, palette, 16-bit), a GIF of one and
of two frames, and a PNG header promising a huge image. Standard library
only; run again to recreate them."""
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "image")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, color_type, depth=8, palette=None):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    row_bytes = width * channels * depth // 8
    raw = b"".join(b"\x00" + bytes((x * 37 + y * 11) % 256 for x in range(row_bytes)) for y in range(height))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    out += chunk(b"tEXt", b"Comment\x00seed") + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return out


def gif(frames):
    out = b"GIF89a" + struct.pack("<HHBBB", 2, 2, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    if frames > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for _ in range(frames):
        out += b"\x21\xf9\x04\x00\x0a\x00\x00\x00"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, 2, 2, 0) + b"\x02\x02\x44\x01\x00"
    return out + b"\x3b"


seeds = {
    "grey.png": png(8, 8, 0),
    "rgb.png": png(80, 30, 2),
    "rgba.png": png(70, 90, 6),
    "palette.png": png(16, 16, 3, palette=bytes(range(48))),
    "deep.png": png(9, 5, 2, depth=16),
    "one.gif": gif(1),
    "two.gif": gif(2),
    "bomb.png": b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
