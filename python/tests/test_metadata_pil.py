"""JPEG, PNG and TIFF metadata through the C library, against PIL: PIL writes a file with a
colour profile, Exif data, a resolution and texts; libkelvo.so (through ctypes) reads it with its
metadata and writes it again, in its own format and in another one; PIL reads the result. The
profile must come back byte for byte, the Exif tags, the resolution and the texts with it."""
import ctypes
import os

import numpy as np
import pytest
from PIL import ExifTags, Image, PngImagePlugin
from PIL.TiffImagePlugin import IFDRational

PROFILE = "/usr/share/color/icc/ghostscript/srgb.icc"
EXIF_IFD, MAKE, ORIENTATION, DATE_ORIGINAL = 0x8769, 0x010F, 0x0112, 0x9003
GPS_IFD, MODEL, EXPOSURE_TIME, F_NUMBER, ISO, MAKER_NOTE = 0x8825, 0x0110, 0x829A, 0x829D, 0x8827, 0x927C
XMP = ('<?xpacket begin="\ufeff"?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
       '"http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta><?xpacket end="w"?>')
# tEXt (Latin-1, and compressed), iTXt beyond Latin-1, and a text long enough to be compressed.
TEXTS = {"Title": "Plain ASCII", "Author": "Zo\u00eb \u00c5ngstr\u00f6m",
         "Place": "\u6771\u4eac", "Description": "x" * 3000}


@pytest.fixture(scope="module")
def profile():
    if not os.path.exists(PROFILE):
        pytest.skip("Ghostscript's ICC profiles (libgs-common) are not installed")
    with open(PROFILE, "rb") as f:
        return f.read()


class Library:
    """ReadImageWithMetadata and WriteImageWithMetadata of libkelvo.so, RGBA bytes between them."""

    def __init__(self, path):
        lib = self.lib = ctypes.CDLL(path)
        lib.KelvoMetadataCreate.restype = ctypes.c_void_p
        lib.KelvoMetadataFree.argtypes = [ctypes.c_void_p]
        lib.KelvoMetadataFind.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                          ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
                                          ctypes.POINTER(ctypes.c_size_t)]
        lib.ReadImageWithMetadata.restype = ctypes.c_void_p
        lib.ReadImageWithMetadata.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                              ctypes.c_char_p, ctypes.c_int, ctypes.c_int64,
                                              ctypes.c_void_p]
        lib.WriteImageWithMetadata.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_void_p]
        self.libc = ctypes.CDLL(None)
        self.libc.free.argtypes = [ctypes.c_void_p]

    def value(self, record, key):
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        if not self.lib.KelvoMetadataFind(record, key.encode(), ctypes.byref(data), ctypes.byref(size)):
            return None
        return ctypes.string_at(data, size.value)

    def rewrite(self, source, target):
        """Reads source with its metadata and writes its pixels and metadata to target; the
        record's "icc" as the library read it."""
        record = self.lib.KelvoMetadataCreate()
        assert record
        try:
            width, height = ctypes.c_int(), ctypes.c_int()
            pixels = self.lib.ReadImageWithMetadata(ctypes.byref(width), ctypes.byref(height),
                                                    os.fsencode(source), 0, 0, record)
            assert pixels, "the library did not read %s" % source
            try:
                assert self.lib.WriteImageWithMetadata(pixels, width, height, os.fsencode(target),
                                                       0, 95, 0, record)
            finally:
                self.libc.free(pixels)
            return self.value(record, "icc")
        finally:
            self.lib.KelvoMetadataFree(record)


@pytest.fixture(scope="module")
def kelvo():
    return Library(os.environ["KELVO_LIBRARY"])


def picture():
    """A 32 x 24 colour gradient of more colours than a palette holds."""
    y, x = np.mgrid[0:24, 0:32]
    return Image.fromarray(np.dstack([x * 8, y * 10, (x * y) % 256]).astype(np.uint8), "RGB")


def camera_exif():
    exif = Image.Exif()
    exif[MAKE] = "Kelvo Cam"
    exif[ORIENTATION] = 6
    exif[EXIF_IFD] = {DATE_ORIGINAL: "2024:05:06 07:08:09"}  # PIL writes a dict as a directory
    return exif.tobytes()


def pil_jpeg(path, profile):
    picture().save(path, "JPEG", quality=95, icc_profile=profile, exif=camera_exif(),
                   dpi=(300, 300), comment=b"from the camera")


def pil_png(path, profile):
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", TEXTS["Title"])
    info.add_text("Author", TEXTS["Author"], zip=True)
    info.add_itxt("Place", TEXTS["Place"])
    info.add_text("Description", TEXTS["Description"], zip=True)
    info.add_itxt("XML:com.adobe.xmp", XMP)
    picture().save(path, "PNG", pnginfo=info, icc_profile=profile, exif=camera_exif(), dpi=(72, 72))


def expect_camera_exif(image):
    exif = image.getexif()
    assert exif[ORIENTATION] == 6
    assert exif[MAKE] == "Kelvo Cam"
    assert exif.get_ifd(EXIF_IFD)[DATE_ORIGINAL] == "2024:05:06 07:08:09"


@pytest.mark.parametrize("source_type, target_type",
                         [("jpg", "jpg"), ("png", "png"), ("jpg", "png"), ("png", "jpg")])
def test_metadata_come_back(tmp_path, kelvo, profile, source_type, target_type):
    source, target = tmp_path / ("source." + source_type), tmp_path / ("target." + target_type)
    (pil_jpeg if source_type == "jpg" else pil_png)(source, profile)
    assert kelvo.rewrite(source, target) == profile
    with Image.open(target) as image:
        image.load()
        assert image.size == (32, 24)
        assert image.info["icc_profile"] == profile
        expect_camera_exif(image)
        # 300 per inch stay 300 in JPEG; 72 per inch are 2835 per metre in PNG (72.009 per inch),
        # which a JPEG file gets as 72 per inch again.
        dpi = 300 if source_type == "jpg" else 72
        assert image.info["dpi"] == pytest.approx((dpi, dpi), rel=2e-4)
        if target_type == "png":
            expected = {"Comment": "from the camera"} if source_type == "jpg" else dict(TEXTS)
            if source_type == "png":
                expected["XML:com.adobe.xmp"] = XMP
            assert dict(image.text) == expected
        elif source_type == "jpg":
            assert image.info["comment"] == b"from the camera"
        if source_type == target_type == "png":
            with Image.open(source) as original:
                assert np.array_equal(np.asarray(image), np.asarray(original))


def test_the_thumbnail_is_dropped(tmp_path, kelvo):
    """A camera's Exif data with a thumbnail (IFD1 and its JPEG picture after everything else):
    the library clears IFD0's link to it and cuts it off, every other byte as it was."""
    thumbnail = tmp_path / "thumb.jpg"
    picture().resize((8, 6)).save(thumbnail, "JPEG")
    jpeg = thumbnail.read_bytes()
    exif = Image.Exif()
    exif[MAKE] = "Kelvo Cam"
    exif[ORIENTATION] = 3
    tiff = bytearray(exif.tobytes()[6:])  # after "Exif\0\0": IFD0 with no next directory
    order = "little" if tiff[:2] == b"II" else "big"
    ifd0 = int.from_bytes(tiff[4:8], order)
    link = ifd0 + 2 + 12 * int.from_bytes(tiff[ifd0:ifd0 + 2], order)
    camera = bytes(tiff)  # what stays
    ifd1 = len(tiff) + len(tiff) % 2  # word-aligned
    start = ifd1 + 2 + 3 * 12 + 4
    tiff += bytes(ifd1 - len(tiff)) + (3).to_bytes(2, order)
    for tag, kind, value in ((0x0103, 3, 6), (0x0201, 4, start), (0x0202, 4, len(jpeg))):
        tiff += tag.to_bytes(2, order) + kind.to_bytes(2, order) + (1).to_bytes(4, order)
        tiff += value.to_bytes(2, order) + bytes(2) if kind == 3 else value.to_bytes(4, order)
    tiff += bytes(4) + jpeg
    tiff[link:link + 4] = ifd1.to_bytes(4, order)
    source, target = tmp_path / "with_thumbnail.jpg", tmp_path / "without.jpg"
    picture().save(source, "JPEG", exif=b"Exif\0\0" + bytes(tiff))
    with Image.open(source) as image:
        assert image.getexif().get_ifd(ExifTags.IFD.IFD1)[0x0202] == len(jpeg)
    kelvo.rewrite(source, target)
    with Image.open(target) as image:
        exif = image.getexif()
        assert exif[ORIENTATION] == 3 and exif[MAKE] == "Kelvo Cam"
        assert not exif.get_ifd(ExifTags.IFD.IFD1)
        assert image.info["exif"] == b"Exif\0\0" + camera


def camera_tiff_exif():
    """What a camera's TIFF file holds of Exif data: make and model in IFD0, an Exif directory of
    rationals, a number, a date and a maker note, a GPS directory of a text and rationals."""
    exif = Image.Exif()
    exif[MAKE] = "Kelvo Cam"
    exif[MODEL] = "K-1 Mark II"
    exif[EXIF_IFD] = {EXPOSURE_TIME: IFDRational(1, 250), F_NUMBER: IFDRational(28, 10), ISO: 200,
                      DATE_ORIGINAL: "2024:05:06 07:08:09", MAKER_NOTE: b"KelvoNote\x01\x02\x03"}
    exif[GPS_IFD] = {1: "N", 2: (IFDRational(48, 1), IFDRational(51, 1), IFDRational(3123, 100))}
    return exif.tobytes()


def exact(value):
    """A value as PIL reads it, rationals as numerator and denominator."""
    if isinstance(value, tuple):
        return tuple(exact(v) for v in value)
    if isinstance(value, IFDRational):
        return (value.numerator, value.denominator)
    return value


@pytest.mark.parametrize("source_type, target_type",
                         [("tif", "tif"), ("tif", "jpg"), ("tif", "png"), ("jpg", "tif")])
def test_exif_through_tiff(tmp_path, kelvo, source_type, target_type):
    """PIL's TIFF file keeps its Exif data in directories of its own, which the library reads into
    the record and writes again: every tag PIL wrote comes back, rationals exact."""
    source, target = tmp_path / ("source." + source_type), tmp_path / ("target." + target_type)
    picture().save(source, "TIFF" if source_type == "tif" else "JPEG", exif=camera_tiff_exif())
    kelvo.rewrite(source, target)
    with Image.open(source) as original, Image.open(target) as image:
        image.load()
        assert image.size == (32, 24)
        before, after = original.getexif(), image.getexif()
        assert after[MAKE] == "Kelvo Cam" and after[MODEL] == "K-1 Mark II"
        for ifd in (EXIF_IFD, GPS_IFD):
            written = {tag: exact(value) for tag, value in before.get_ifd(ifd).items()}
            assert len(written) == (5 if ifd == EXIF_IFD else 2)
            assert {tag: exact(value) for tag, value in after.get_ifd(ifd).items()} == written
        if source_type == "tif" and target_type != "jpg":
            assert np.array_equal(np.asarray(image.convert("RGB")), np.asarray(original.convert("RGB")))
