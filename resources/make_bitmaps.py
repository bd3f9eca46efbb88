#!/usr/bin/env python3
"""Draws the two tile images of vornik as 24-bit bitmaps (our own pictures):
101 message tile (179 x 128): a card reader waiting for a card;
102 card tiles (243 x 183): a smart card with its contact plate and a key.
Run from this folder; the .bmp files are committed, this script documents them."""
import struct


def bmp(path, w, h, pixel):
    stride = (w * 3 + 3) & ~3
    rows = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - w * 3)
        rows += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def background(x, y, w, h):
    t = y / h
    return (int(18 + 30 * t), int(52 + 60 * t), int(96 + 70 * t))


def message_tile(x, y):
    w, h = 179, 128
    # reader body
    if inside_round_rect(x, y, 34, 70, 144, 112, 10):
        if 50 <= x <= 128 and 78 <= y <= 84:
            return (20, 20, 24)  # card slot
        if (x - 132) ** 2 + (y - 100) ** 2 <= 16:
            return (80, 220, 120)  # ready light
        return (58, 62, 70)
    # card hovering above the slot
    if inside_round_rect(x, y, 58, 14, 120, 62, 5):
        if inside_round_rect(x, y, 66, 24, 82, 38, 2):
            return (222, 186, 90)
        return (236, 240, 246)
    # arrow into the slot
    if 86 <= x <= 92 and 62 < y < 72:
        return (250, 210, 80)
    return background(x, y, w, h)


def card_tile(x, y):
    w, h = 243, 183
    if inside_round_rect(x, y, 36, 30, 206, 136, 12):
        # contact plate
        if inside_round_rect(x, y, 58, 62, 90, 88, 4):
            if (x - 58) % 11 == 0 or (y - 62) % 9 == 0:
                return (160, 124, 50)
            return (226, 190, 96)
        # stripes for the printed name
        if 104 <= x <= 190 and (70 <= y <= 74 or 82 <= y <= 86):
            return (120, 134, 160)
        return (240, 243, 248)
    # key below the card
    if (x - 84) ** 2 + (y - 158) ** 2 <= 100 and (x - 84) ** 2 + (y - 158) ** 2 > 25:
        return (250, 210, 80)
    if 94 <= x <= 160 and 156 <= y <= 160:
        return (250, 210, 80)
    if (150 <= x <= 153 or 141 <= x <= 144) and 160 < y <= 167:
        return (250, 210, 80)
    return background(x, y, w, h)


bmp("msg_tile.bmp", 179, 128, message_tile)
bmp("card_tile.bmp", 243, 183, card_tile)
