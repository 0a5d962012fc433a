"""kelvo.read_image, write_image and kernel against PIL's decoder and the C library."""
import os

import numpy as np
import pytest
from PIL import Image

import kelvo
from conftest import interleaved, pixels, to_bytes

# numpy's error for an axis beyond an array's, a ValueError (numpy.exceptions from 1.25 on).
AxisError = np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError


def _save(path, array, mode=None):
    Image.fromarray(array, mode).save(path)
    return path


@pytest.fixture(scope="module")
def crop(pictures):
    return pixels(pictures["colour"])


# name -> (file written by PIL from the 8-bit colour crop, the array read_image must give)
def _files(folder, crop):
    gray = crop[..., 0]
    alpha = np.dstack([crop, np.full(crop.shape[:2], 77, np.uint8)])
    scaled = lambda a: a.astype(np.float32) / np.float32(255)
    deep = (gray.astype(np.uint16) * 256 + np.arange(gray.size).reshape(gray.shape) % 256).astype(np.uint16)
    return {
        "gray 16-bit png": (_save(folder / "d.png", deep), deep.astype(np.float32) / np.float32(65535)),
        "gray 16-bit tiff": (_save(folder / "d.tif", deep), deep.astype(np.float32) / np.float32(65535)),
        "gray pgm": (_save(folder / "g.pgm", gray), scaled(gray)),
        "colour ppm": (_save(folder / "c.ppm", crop), scaled(crop)),
        "colour png": (_save(folder / "c.png", crop), scaled(crop)),
        "colour bmp": (_save(folder / "c.bmp", crop), scaled(crop)),
        "colour tiff": (_save(folder / "c.tif", crop), scaled(crop)),
        "gray png": (_save(folder / "g.png", gray), scaled(gray)),
        "gray tiff": (_save(folder / "g.tif", gray), scaled(gray)),
        # Three equal channels are one, as the command line restores them.
        "equal channels": (_save(folder / "e.png", np.dstack([gray] * 3)), scaled(gray)),
        "alpha left out": (_save(folder / "a.png", alpha, "RGBA"), scaled(crop)),
    }


FILES = ["colour png", "colour bmp", "colour tiff", "gray png", "gray tiff", "equal channels",
         "alpha left out", "gray 16-bit png", "gray 16-bit tiff", "gray pgm", "colour ppm"]


@pytest.mark.parametrize("name", FILES)
def test_read_image(tmp_path, crop, name):
    path, expected = _files(tmp_path, crop)[name]
    image = kelvo.read_image(path)
    assert image.dtype == np.float32 and image.flags.c_contiguous
    np.testing.assert_array_equal(image, expected)


def test_read_image_as_gray(tmp_path, crop, library):
    path = _save(tmp_path / "c.png", crop)
    np.testing.assert_array_equal(kelvo.read_image(path, as_gray=True), library.read_gray(path)[0])


def test_read_image_of_other_decoders(library):
    # JPEG decoders differ in their rounding: here the library is the reference.
    path = os.path.join(os.environ["KELVO_SOURCE_DIR"], "tests", "data", "im_noise.jpg")
    np.testing.assert_array_equal(kelvo.read_image(path), interleaved(library.read_image(path), 3))


@pytest.mark.parametrize("limit, refused", [(48 * 40, False), (48 * 40 - 1, True)])
def test_read_image_pixel_limit(pictures, capfd, limit, refused):
    if refused:
        with pytest.raises(OSError, match="Image of 48 x 40 pixels exceeds the limit of 1919 pixels."):
            kelvo.read_image(pictures["colour"], max_pixels=limit)
    else:
        assert kelvo.read_image(pictures["colour"], max_pixels=limit).shape == (40, 48, 3)
    assert capfd.readouterr().err == ""


# (what, arguments, exception, a piece of its text); "{tmp}" is a folder of the test's own.
READ_ERRORS = [
    ("missing file", dict(path="{tmp}/none.png"), FileNotFoundError, 'Unable to open file "{tmp}/none.png".'),
    ("not a picture", dict(path="{tmp}/text.png"), OSError, 'File "{tmp}/text.png" is an unrecognized format.\n'
                                                           "Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported."),
    ("a folder", dict(path="{tmp}"), OSError, "unrecognized format"),
    ("cut short", dict(path="{tmp}/short.png"), OSError, 'Failed to read "{tmp}/short.png".'),
    ("null byte", dict(path="a\0b.png"), ValueError, "embedded null byte"),
    ("path of another kind", dict(path=3.5), TypeError, "path must be a text or a path, not float"),
    ("no pixels allowed", dict(path="{tmp}/c.png", max_pixels=0), ValueError, "max_pixels must be from 1"),
]


@pytest.mark.parametrize("what, arguments, exception, text", READ_ERRORS, ids=[c[0] for c in READ_ERRORS])
def test_read_errors(tmp_path, crop, capfd, what, arguments, exception, text):
    (tmp_path / "text.png").write_text("not a picture\n")
    full = _save(tmp_path / "c.png", crop).read_bytes()
    (tmp_path / "short.png").write_bytes(full[:len(full) // 2])
    if isinstance(arguments["path"], str):
        arguments["path"] = arguments["path"].format(tmp=tmp_path)
    with pytest.raises(exception) as raised:
        kelvo.read_image(**arguments)
    assert text.format(tmp=tmp_path) in str(raised.value)
    assert capfd.readouterr().err == ""


# ------------------------------------------------------------------------------------------------
# Writing.

# BMP files take no alpha; TIFF files mark theirs as premultiplied, which PIL undoes.
@pytest.mark.parametrize("suffix, channels", [(".png", 1), (".png", 3), (".PNG", 4), (".bmp", 1),
                                              (".bmp", 3), (".tif", 1), (".TIFF", 3)])
def test_write_image_round_trip(tmp_path, crop, suffix, channels):
    source = {1: crop[..., 0], 3: crop, 4: np.dstack([crop, crop[..., 1]])}[channels]
    path = tmp_path / ("out" + suffix)
    kelvo.write_image(path, source)
    # The file's own layout is the writer's choice (TIFF files are RGBA, gray BMP files have a
    # palette); its pixels are what counts.
    with Image.open(path) as written:
        np.testing.assert_array_equal(np.asarray(written.convert({1: "L", 3: "RGB", 4: "RGBA"}[channels])), source)


@pytest.mark.parametrize("name, depth", [("out.tif", 32), ("out.fits", None), ("out.FIT", 32)])
@pytest.mark.parametrize("channels", [1, 3])
def test_floats_round_trip(tmp_path, name, depth, channels):
    # Neither clamped nor rounded at 32 bits: values beyond 0..1 come back as they went.
    values = np.linspace(-0.5, 2, 7 * 5 * channels, dtype=np.float32).reshape(7, 5, channels)
    values = values[..., 0] if channels == 1 else values
    kelvo.write_image(tmp_path / name, values, depth=depth)
    np.testing.assert_array_equal(kelvo.read_image(tmp_path / name), values)


def test_gray_picture_with_missing_pixels_stays_gray(tmp_path):
    # A NaN (a missing pixel) in a gray float file comes back in its place, one channel.
    values = np.linspace(0, 1, 6 * 4, dtype=np.float32).reshape(4, 6)
    values[1, 2] = np.nan
    kelvo.write_image(tmp_path / "holes.fits", values)
    back = kelvo.read_image(tmp_path / "holes.fits")
    assert back.shape == (4, 6)
    np.testing.assert_array_equal(back, values)


@pytest.mark.parametrize("suffix", [".png", ".tif", ".pgm"])
def test_write_16_bits(tmp_path, suffix):
    values = np.linspace(-0.1, 1.1, 9 * 4, dtype=np.float32).reshape(4, 9)
    kelvo.write_image(tmp_path / ("out" + suffix), values, depth=16)
    np.testing.assert_array_equal(pixels(tmp_path / ("out" + suffix)), to_bytes(values, np.uint16))


def test_write_image_rounds_as_the_library_does(tmp_path):
    values = np.array([[-0.5, 0, 0.5 / 255, 1.49 / 255, 0.5, 254.5 / 255, 1, 7, np.nan, -np.inf]])
    kelvo.write_image(tmp_path / "out.png", values)
    np.testing.assert_array_equal(pixels(tmp_path / "out.png"), to_bytes(values))
    np.testing.assert_array_equal(to_bytes(values), [[0, 0, 1, 1, 128, 255, 255, 255, 0, 0]])


@pytest.mark.parametrize("quality", [0, 10, 85, 100])
def test_write_jpeg_as_the_library_does(tmp_path, crop, library, quality):
    image = crop.astype(np.float32) / np.float32(255)
    kelvo.write_image(tmp_path / "python.jpg", image, jpeg_quality=quality)
    library.write_image(tmp_path / "library.jpg", np.moveaxis(image, -1, 0), quality)
    assert (tmp_path / "python.jpg").read_bytes() == (tmp_path / "library.jpg").read_bytes()


@pytest.mark.parametrize("axis, channel_axis", [(0, 0), (0, -3), (1, 1), (2, -1)])
def test_write_image_channel_axis(tmp_path, crop, library, axis, channel_axis):
    # The channels on any axis, named: the file the library writes of the same planes.
    image = np.moveaxis(crop, -1, axis)
    kelvo.write_image(tmp_path / "python.png", image, channel_axis=channel_axis)
    planes = np.moveaxis(crop.astype(np.float32) / np.float32(255), -1, 0)
    library.write_image(tmp_path / "library.png", planes)
    assert (tmp_path / "python.png").read_bytes() == (tmp_path / "library.png").read_bytes()


def test_write_jpeg_quality_default(tmp_path, crop):
    kelvo.write_image(tmp_path / "default.jpg", crop)
    kelvo.write_image(tmp_path / "85.jpg", crop, jpeg_quality=85)
    kelvo.write_image(tmp_path / "20.jpg", crop, jpeg_quality=20)
    assert (tmp_path / "default.jpg").read_bytes() == (tmp_path / "85.jpg").read_bytes()
    assert (tmp_path / "default.jpg").read_bytes() != (tmp_path / "20.jpg").read_bytes()


WRITE_ERRORS = [
    ("unknown extension", dict(path="{tmp}/out.gif"), OSError,
     'Failed to write "{tmp}/out.gif".\nGIF is not supported.  Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS '
     "writing is supported."),
    ("missing folder", dict(path="{tmp}/none/out.png"), OSError,
     'Unable to write to file "{tmp}/none/out.png".'),
    ("two channels", dict(image=np.zeros((4, 4, 2))), ValueError, "image has 2 channels; image takes 1 or 3 or 4"),
    ("two channels first", dict(image=np.zeros((2, 4, 4)), channel_axis=0), ValueError,
     "image has 2 channels; image takes 1 or 3 or 4"),
    ("channel-first without channel_axis", dict(image=np.zeros((3, 8, 6))), ValueError,
     "image's last axis has 6 entries, too many for channels (at most 4 without channel_axis): "
     "for a channel-first (C, H, W) picture give channel_axis=0"),
    ("channel_axis beyond the axes", dict(image=np.zeros((3, 3, 3)), channel_axis=3), AxisError,
     "channel_axis: axis 3 is out of bounds for array of dimension 3"),
    ("3-D with channel_axis=None", dict(image=np.zeros((3, 3, 3)), channel_axis=None), ValueError,
     "image must be 2-D (H, W) with channel_axis=None, not 3-D"),
    ("no pixels", dict(image=np.zeros((0, 4))), ValueError, "image has no pixels"),
    ("4-D", dict(image=np.zeros((2, 2, 2, 1))), ValueError, "not 4-D"),
    ("int64", dict(image=np.zeros((2, 2), np.int64)), ValueError, "not int64"),
    ("quality too high", dict(jpeg_quality=101), ValueError, "jpeg_quality must be from 0 to 100, not 101"),
    ("quality of text", dict(jpeg_quality="best"), TypeError, "integer"),
    ("depth of no kind", dict(depth=12), ValueError, "depth must be 8, 16 or 32, or None for the type's own, not 12"),
    ("depth True", dict(depth=True), ValueError, "not True"),
    ("depth the type cannot hold", dict(depth=16), OSError,
     'Failed to write "{tmp}/out.jpg".\nDepth 16 is not available for JPEG files'),
]


@pytest.mark.parametrize("what, arguments, exception, text", WRITE_ERRORS, ids=[c[0] for c in WRITE_ERRORS])
def test_write_errors(tmp_path, capfd, what, arguments, exception, text):
    arguments = {"path": "{tmp}/out.jpg", "image": np.zeros((3, 3)), **arguments}
    arguments["path"] = arguments["path"].format(tmp=tmp_path)
    with pytest.raises(exception) as raised:
        kelvo.write_image(**arguments)
    assert text.format(tmp=tmp_path) in str(raised.value)
    assert capfd.readouterr().err == ""
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------------------------------------------
# Kernels.

@pytest.mark.parametrize("text", ["disk:3", "Disk:0.4", "gaussian:1.5", "Gaussian:0", "motion", "image"])
def test_kernel(pictures, library, tmp_path, text):
    if text == "motion":
        text = str(pictures["motion"])
    elif text == "image":
        text = str(_save(tmp_path / "k.png", np.array([[0, 255, 10], [40, 80, 0]], np.uint8)))
    kernel = kelvo.kernel(text)
    assert kernel.dtype == np.float32 and kernel.ndim == 2
    np.testing.assert_array_equal(kernel, library.kernel(text))


def test_kernel_from_a_path(pictures):
    np.testing.assert_array_equal(kelvo.kernel(pictures["motion"]),
                                  np.array([[0.1, 0.2, 0.3], [0, 0.25, 0.15]], np.float32))


KERNEL_ERRORS = [
    ("radius not a number", "disk:wide", ValueError, 'Kernel "disk:wide": the radius must be a number.'),
    ("radius too large", "disk:1001", ValueError, 'Kernel "disk:1001": the radius must be between 0 and 1000.'),
    ("negative sigma", "gaussian:-1", ValueError, "the sigma must be between 0 and 250"),
    ("missing file", "{tmp}/none.txt", FileNotFoundError, "{tmp}/none.txt"),
    ("bad row", "{tmp}/ragged.txt", OSError, 'Error reading "{tmp}/ragged.txt" on line 2:'),
    ("image of zero sum", "{tmp}/black.png", OSError, "Kernel must have nonzero sum."),
]


@pytest.mark.parametrize("what, text, exception, message", KERNEL_ERRORS, ids=[c[0] for c in KERNEL_ERRORS])
def test_kernel_errors(tmp_path, capfd, what, text, exception, message):
    (tmp_path / "ragged.txt").write_text("1 2 3\n4 5\n")
    _save(tmp_path / "black.png", np.zeros((3, 3), np.uint8))
    with pytest.raises(exception) as raised:
        kelvo.kernel(text.format(tmp=tmp_path))
    assert message.format(tmp=tmp_path) in str(raised.value)
    assert capfd.readouterr().err == ""


def _cards(*texts):
    return b"".join(text.ljust(80).encode("ascii") for text in texts)


# What a file says about itself comes back from write_image through read_image, entry by entry,
# where the type keeps it; a file without any gives only its type of sample.
@pytest.mark.parametrize("name, metadata", [
    ("a.fits", {"fits": _cards("OBJECT  = 'M51     '", "EXPTIME =                 30.0",
                               "HISTORY taken on a clear night")}),
    ("a.tif", {"text:Description": b"a cell", "text:Author": "Ann \u00c9mile",
               "resolution": b"300 150 inch"}),
])
def test_metadata_round_trip(tmp_path, name, metadata):
    image = np.linspace(0, 1, 12 * 10, dtype=np.float32).reshape(10, 12)
    kelvo.write_image(tmp_path / name, image, metadata=kelvo.Metadata(metadata))
    read, kept = kelvo.read_image(tmp_path / name, metadata=True)
    assert isinstance(kept, kelvo.Metadata)
    expected = {key: value.encode("utf-8") if isinstance(value, str) else value
                for key, value in metadata.items()}
    assert {key: kept[key] for key in expected if key in kept} == expected
    np.testing.assert_allclose(read, image, atol=0.5 / 255)
    if name.endswith(".fits"):
        assert kept.fits_cards[0].startswith("OBJECT  = 'M51") and len(kept.fits_cards) == 3
    else:
        assert kept.texts["Author"] == "Ann \u00c9mile"
    kelvo.write_image(tmp_path / "plain.png", image)
    assert kelvo.read_image(tmp_path / "plain.png", metadata=True)[1] == {"sample": b"u8"}


@pytest.mark.parametrize("metadata, exception", [
    ([("icc", b"x")], TypeError),
    ({1: b"x"}, ValueError),
    ({"": b"x"}, ValueError),
    ({"a\0b": b"x"}, ValueError),
    ({"icc": 3}, TypeError),
])
def test_metadata_refused(tmp_path, metadata, exception):
    with pytest.raises(exception):
        kelvo.write_image(tmp_path / "a.png", np.zeros((4, 4), np.float32), metadata=metadata)
    assert not (tmp_path / "a.png").exists()
