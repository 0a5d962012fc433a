#!/usr/bin/env python3
"""Writes the hand-made BMP seeds of fuzz/corpus/fuzz_read_image/: layouts that ImageMagick does not
write (RLE4, 16-bit bit fields, top-down rows, short and V3 headers) and a file that ends where its
last row starts. Run from the repository root."""
import struct

OUT = "fuzz/corpus/fuzz_read_image/"
PALETTE = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 8, 7), (200, 100, 50)]


def bmp(width, height, bits, compression, data, palette=(), masks=(), info_size=40):
    info = struct.pack("<iiHHIIiiII", width, height, 1, bits, compression, len(data), 2835, 2835,
                       len(palette), 0)
    if info_size > 40:
        info += b"".join(struct.pack("<I", m) for m in masks)
    info = info[:info_size - 4].ljust(info_size - 4, b"\0")
    if info_size <= 40:
        info += b"".join(struct.pack("<I", m) for m in masks)
    info += b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    head = b"BM" + struct.pack("<IIII", 18 + len(info) + len(data), 0, 18 + len(info), info_size)
    return head + info + data


SEEDS = {
    "seed_rle4.bmp": bmp(5, 2, 4, 2, bytes([0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 3, 0x45, 0, 2, 1, 0,
                                              2, 0x33, 0, 1]), PALETTE),
    "seed_rle8_delta.bmp": bmp(4, 3, 8, 1, bytes([0, 2, 1, 1, 7, 3, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1]),
                               PALETTE),
    "seed_565.bmp": bmp(3, 2, 16, 3, bytes([0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07, 0, 0,
                                            0x1F, 0x00, 0x34, 0x12, 0x00, 0x00, 0, 0]),
                        masks=(0xF800, 0x07E0, 0x001F)),
    "seed_4444_v3.bmp": bmp(2, 1, 16, 3, bytes([0xC4, 0xF8, 0x21, 0x43]),
                            masks=(0x0F00, 0x00F0, 0x000F, 0xF000), info_size=56),
    "seed_topdown8.bmp": bmp(3, -2, 8, 0, bytes([1, 2, 3, 0, 4, 5, 0, 0]), PALETTE),
    "seed_short_header.bmp": bmp(2, 2, 24, 0, bytes(range(16)), info_size=16),
    "seed_555.bmp": bmp(1, 2, 16, 0, bytes([0xFF, 0x7F, 0, 0, 0x1F, 0x7C, 0, 0])),
    # 4 x 3 at 24 bits is 90 bytes; 78 end exactly before the last row.
    "seed_cut_before_last_row.bmp": bmp(4, 3, 24, 0, bytes(range(36)))[:78],
}

for name, data in SEEDS.items():
    with open(OUT + name, "wb") as f:
        f.write(data)
