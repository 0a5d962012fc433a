#!/usr/bin/env python3
"""Writes the FITS seeds of fuzz/corpus/fuzz_read_fits/: small images of every BITPIX with and
without BZERO and BSCALE, a cube of three planes, an image in the first extension, and a file cut
inside its data, a header of more axes than the reader takes, and missing pixels (BLANK, NaN); and
headers of cards a reader keeps with the picture (coordinates, commentary, a string continued
over several cards, a long keyword, cards that are not valid FITS, a header of several blocks, an
extension's cards). The layout is the standard's: 80-character cards in 2880-byte blocks, the
header ending in END, big-endian data padded with zeros. Run from the repository root."""
import struct

OUT = "fuzz/corpus/fuzz_read_fits/"
BLOCK = 2880
CODES = {8: ">B", 16: ">h", 32: ">i", 64: ">q", -32: ">f", -64: ">d"}


def card(key, value):
    return (key.ljust(8) + "= " + str(value).rjust(20)).ljust(80)


def pad(data, fill):
    return data + fill * (-len(data) % BLOCK)


def hdu(bitpix, axes, values, extra=(), extension=False, raw=()):
    cards = [card("XTENSION", "'IMAGE   '") if extension else card("SIMPLE", "T"),
             card("BITPIX", bitpix), card("NAXIS", len(axes))]
    cards += [card("NAXIS%d" % (i + 1), n) for i, n in enumerate(axes)]
    if extension:
        cards += [card("PCOUNT", 0), card("GCOUNT", 1)]
    layout = cards + [card(k, v) for k, v in extra]
    # Cards as they stand, padded to 80 characters; bytes beyond ASCII given as latin-1.
    text = "".join(layout) + "".join(c.ljust(80)[:80] for c in raw) + "END".ljust(80)
    header = pad(text.encode("latin-1"), b" ")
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
    "seed_cards.fits": hdu(-32, [3, 2], [0.5, -1.0, 2.0, 4.0, 0.25, 3.0], [("BSCALE", 1.0)], raw=[
        "OBJECT  = 'NGC 6543'           / target",
        "EXPTIME =                120.5 / exposure in seconds",
        "CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'",
        "CRVAL1  =        269.639166667", "CRPIX1  =                  2.0",
        "CDELT1  =           -0.0002777",
        "COMMENT   Flat-fielded and bias-subtracted.", "",
        "HISTORY   calibrated by the pipeline",
        "NOTES   = 'The seeing was poor in the first half of the night; the second hal&'",
        "CONTINUE  'f was clear.'",
        "HIERARCH ESO DET CHIP TEMP = -120.3 / chip temperature",
        "lowkey  =                    1", "OBSERVER= 'Ann\x01'", "FILTER  = 'R\xe9'",
        "TARGET  = 'never closed", "CHECKSUM= 'hcHjjc9ghcEghc9g'", "", ""]),
    "seed_many_cards.fits": hdu(8, [2, 2], [1, 2, 3, 4], raw=[
        ("HISTORY   step %d" % i) if i % 3 else ("KEY%-5d= %d" % (i, i)) for i in range(100)]),
    "seed_extension_cards.fits": hdu(8, [], [], [("EXTEND", "T")], raw=["ORIGIN  = 'primary'"]) +
                                 hdu(-32, [2, 1], [1.0, 2.0], extension=True,
                                     raw=["EXTNAME = 'SCI     '", "OBJECT  = 'M 31'"]),
}

for name, data in SEEDS.items():
    with open(OUT + name, "wb") as f:
        f.write(data)
