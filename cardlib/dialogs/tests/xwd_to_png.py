#!/usr/bin/env python3
"""Crops a region of an X window dump (XWD, as Xvfb -fbdir keeps its screen) into a PNG.

    xwd_to_png.py SCREEN.xwd X Y WIDTH HEIGHT OUT.png

Handles the TrueColor dumps Xvfb writes (24-bit depth, 32 bits per pixel, either byte
order). The PNG is written with zlib only (RGB, 8 bits per channel).
"""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    if version != 7:
        raise SystemExit(f"{path}: not an XWD version 7 file")
    width, height = fields[4], fields[5]
    byte_order, bpp, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if bpp != 32:
        raise SystemExit(f"{path}: {bpp} bits per pixel are not handled")
    offset = header_size + ncolors * 12
    return data[offset:], width, height, bytes_per_line, byte_order, masks


def shift_of(mask):
    s = 0
    while mask and not mask & 1:
        mask >>= 1
        s += 1
    return s


def main():
    src, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    pixels, width, height, stride, byte_order, masks = read_xwd(src)
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    fmt = "<I" if byte_order == 0 else ">I"
    shifts = [shift_of(m) for m in masks]
    rows = bytearray()
    for row in range(y, y + h):
        rows.append(0)  # filter: none
        base = row * stride
        for col in range(x, x + w):
            (v,) = struct.unpack_from(fmt, pixels, base + col * 4)
            rows += bytes(((v & m) >> s) & 0xFF for m, s in zip(masks, shifts))

    def chunk(kind, body):
        c = kind + body
        return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    open(out, "wb").write(png)


if __name__ == "__main__":
    main()
