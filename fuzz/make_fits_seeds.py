#!/usr/bin/env python3
"""Writes the FITS seeds of fuzz/corpus/fuzz_read_fits/: small images of every BITPIX with and
without BZERO and BSCALE, a cube of three planes, an image in the first extension, and a file cut
inside its data, a header of more axes than the reader takes, and missing pixels (BLANK, NaN). The layout is the standard's: 80-character cards in 2880-byte blocks, the header
ending in END, big-endian data padded with zeros. Run from the repository root."""
import struct

OUT = "fuzz/corpus/fuzz_read_fits/"
BLOCK = 2880
CODES = {8: ">B", 16: ">h", 32: ">i", 64: ">q", -32: ">f", -64: ">d"}


def card(key, value):
    return (key.ljust(8) + "= " + str(value).rjust(20)).ljust(80)


def pad(data, fill):
    return data + fill * (-len(data) % BLOCK)


def hdu(bitpix, axes, values, extra=(), extension=False):
    cards = [card("XTENSION", "'IMAGE   '") if extension else card("SIMPLE", "T"),
             card("BITPIX", bitpix), card("NAXIS", len(axes))]
    cards += [card("NAXIS%d" % (i + 1), n) for i, n in enumerate(axes)]
    if extension:
        cards += [card("PCOUNT", 0), card("GCOUNT", 1)]
    cards += [card(k, v) for k, v in extra]
    header = pad(("".join(cards) + "END".ljust(80)).encode("ascii"), b" ")
    data = b"".join(struct.pack(CODES[bitpix], v) for v in values)
    return header + (pad(data, b"\0") if values else b"")


SEEDS = {
    "seed_8.fits": hdu(8, [3, 2], [0, 1, 2, 128, 254, 255]),
    "seed_16_unsigned.fits": hdu(16, [2, 2], [-32768, -1, 0, 32767], [("BZERO", 32768)]),
    "seed_16.fits": hdu(16, [2, 2], [-32768, -1, 0, 32767]),
    "seed_32_scaled.fits": hdu(32, [2, 1], [-5, 7], [("BZERO", 100), ("BSCALE", 0.5)]),
    "seed_64.fits": hdu(64, [1, 2], [-1, 2 ** 40]),
    "seed_float_cube.fits": hdu(-32, [2, 1, 3], [0.5, -1.0, 2.0, 0.0, 1e-3, 3e5]),
    "seed_double.fits": hdu(-64, [2, 2], [0.1, 2 / 3, -7.5, 12345.678]),
    "seed_degenerate_axes.fits": hdu(8, [2, 1, 1, 1], [7, 9]),
    "seed_extension.fits": hdu(8, [], [], [("EXTEND", "T")]) +
                           hdu(16, [2, 1], [1, 2], [("BZERO", 32768)], extension=True),
    "seed_cut_in_data.fits": hdu(-32, [40, 40], [0.25] * 1600)[:BLOCK + 100],
    "seed_104_axes.fits": hdu(8, [2, 2] + [1] * 102, [1, 2, 3, 4]),
    "seed_blank.fits": hdu(16, [2, 2], [-32768, 5, 6, 7], [("BLANK", -32768)]),
    "seed_nan.fits": hdu(-32, [2, 2], [float("nan"), 1.0, 2.0, 3.0]),
}

for name, data in SEEDS.items():
    with open(OUT + name, "wb") as f:
        f.write(data)
