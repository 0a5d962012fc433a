"""FITS header cards through the C library, against astropy: astropy writes a file, libkelvo.so
(through ctypes) reads it with its metadata and writes it again, astropy reads the result. The
cards that describe the data layout are the writers' own; every other card must come back, in
its order, with its value and comment, and the pixels with it."""
import ctypes
import os

import numpy as np
import pytest

from conftest import ImageObj

fits = pytest.importorskip("astropy.io.fits")

# What each writer writes of itself: the data layout, which the C reader's scaling replaces.
LAYOUT = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "BZERO", "BSCALE", "BLANK",
          "DATAMIN", "DATAMAX", "CHECKSUM", "DATASUM", "EXTEND"}


def is_layout(keyword):
    return keyword in LAYOUT or (keyword.startswith("NAXIS") and keyword[5:].isdigit())


def kept_cards(header):
    """(keyword, value, comment) of every card of the header but those of the layout."""
    return [(card.keyword, card.value, card.comment) for card in header.cards
            if not is_layout(card.keyword)]


def observed_header():
    """What an observatory's pipeline leaves in a header: WCS, exposure and target, commentary
    cards, a string that takes CONTINUE cards, a long ESO keyword."""
    header = fits.Header()
    header["OBJECT"] = ("NGC 6543", "target")
    header["TELESCOP"] = "Example 1.2m"
    header["DATE-OBS"] = "2024-05-06T07:08:09.5"
    header["EXPTIME"] = (120.5, "exposure in seconds")
    header["WCSAXES"] = 2
    for name, values in (("CTYPE", ("RA---TAN", "DEC--TAN")), ("CRVAL", (269.639166667, 66.6330555556)),
                         ("CRPIX", (4.0, 3.5)), ("CDELT", (-0.0002777, 0.0002777)),
                         ("CUNIT", ("deg", "deg"))):
        for axis, value in enumerate(values, 1):
            header["%s%d" % (name, axis)] = value
    header["RADESYS"] = "ICRS"
    header["BUNIT"] = "adu"
    header["COMMENT"] = "Flat-fielded and bias-subtracted."
    header["HISTORY"] = "calibrated by the pipeline, version 3.1"
    header["NOTES"] = ("The seeing was poor in the first half of the night; the second half was "
                       "clear, with a thin cirrus after two in the morning, which the guider "
                       "followed without trouble.")
    header["HIERARCH ESO DET CHIP TEMP"] = (-120.3, "chip temperature")
    header["EQUINOX"] = 2000.0
    return header


class Metadata:
    """A metadata record of the C library (metadata.h)."""

    def __init__(self, lib):
        lib.KelvoMetadataCreate.restype = ctypes.c_void_p
        lib.KelvoMetadataFree.argtypes = [ctypes.c_void_p]
        lib.KelvoMetadataFind.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                          ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                                          ctypes.POINTER(ctypes.c_size_t)]
        self.lib = lib
        self.handle = lib.KelvoMetadataCreate()
        assert self.handle

    def find(self, key):
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        if not self.lib.KelvoMetadataFind(self.handle, key.encode(), ctypes.byref(data), ctypes.byref(size)):
            return None
        return ctypes.string_at(data, size.value)

    def close(self):
        self.lib.KelvoMetadataFree(self.handle)


def restore_through_the_library(library, source, target):
    """Reads source with its metadata and writes target with it, as the kelvo command does
    around a restoration; the record's "fits" entry."""
    lib = library.lib
    lib.ReadImageObjWithMetadata.argtypes = [ctypes.POINTER(ImageObj), ctypes.c_char_p,
                                             ctypes.c_int64, ctypes.c_void_p]
    lib.WriteImageObjWithMetadata.argtypes = [ImageObj, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_void_p]
    record = Metadata(lib)
    image = ImageObj()
    try:
        assert lib.ReadImageObjWithMetadata(ctypes.byref(image), os.fsencode(source), 0, record.handle)
        try:
            assert lib.WriteImageObjWithMetadata(image, os.fsencode(target), 90, 0, record.handle)
        finally:
            lib.FreeImageObj(image)
        return record.find("fits")
    finally:
        record.close()


def test_float_image_keeps_every_card(tmp_path, library):
    data = np.arange(35, dtype=np.float32).reshape(5, 7) / np.float32(8) - np.float32(1.5)
    source, target = tmp_path / "in.fits", tmp_path / "out.fits"
    fits.PrimaryHDU(data, observed_header()).writeto(source)
    cards = restore_through_the_library(library, source, target)
    with fits.open(source) as before, fits.open(target) as after:
        # The record holds the cards as astropy wrote them, a long string's CONTINUE cards too.
        assert cards == b"".join(card.image.encode("ascii") for card in before[0].header.cards
                                 if not is_layout(card.keyword))
        assert kept_cards(after[0].header) == kept_cards(before[0].header)
        assert after[0].header["NOTES"] == observed_header()["NOTES"]
        assert after[0].header["BITPIX"] == -32
        np.testing.assert_array_equal(after[0].data, data)


def test_scaled_integers_lose_only_their_scaling(tmp_path, library):
    """Unsigned 16-bit data (BZERO 32768) with a checksum: the C library reads it on the 0..1
    scale and writes floats, so BZERO, CHECKSUM and DATASUM no longer hold and are not written;
    every other card is."""
    data = (np.arange(35, dtype=np.uint16).reshape(5, 7) * 1871).astype(np.uint16)
    source, target = tmp_path / "in.fits", tmp_path / "out.fits"
    fits.PrimaryHDU(data, observed_header()).writeto(source, checksum=True)
    restore_through_the_library(library, source, target)
    with fits.open(source) as before, fits.open(target) as after:
        assert before[0].header["BZERO"] == 32768 and "CHECKSUM" in before[0].header
        assert kept_cards(after[0].header) == kept_cards(before[0].header)
        for keyword in ("BZERO", "BSCALE", "CHECKSUM", "DATASUM"):
            assert keyword not in after[0].header
        np.testing.assert_array_equal(after[0].data, data.astype(np.float32) / np.float32(65535))
