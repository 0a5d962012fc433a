"""kelvo.restore against the kelvo command and the C library: arguments, dtypes, layouts,
errors, progress and Ctrl-C; the package's namespace."""
import inspect
import os
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import kelvo
from conftest import interleaved, pixels, planar, run_kelvo, to_bytes, waits_in_the_library

# numpy's error for an axis beyond an array's, a ValueError (numpy.exceptions from 1.25 on).
AxisError = np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError


# ------------------------------------------------------------------------------------------------
# The same restoration as the command line's.

# (picture, the command's parameters, restore's arguments); "motion" names the kernel file.
COMMAND_CASES = [
    ("colour", ["K:disk:2", "lambda:500"], dict(kernel="disk:2", lam=500)),
    ("gray", ["K:gaussian:1.5", "lambda:300", "noise:laplace"],
     dict(kernel="gaussian:1.5", lam=300, noise="laplace")),
    ("colour", ["K:motion", "lambda:200", "noise:poisson"],
     dict(kernel="motion", lam=200, noise="poisson")),
    ("gray", ["K:disk:1.5", "lambda:auto"], dict(kernel="disk:1.5", lam="auto")),
    ("colour", ["K:disk:2", "lambda:400", "boundary:free"],
     dict(kernel="disk:2", lam=400, boundary="free")),
    ("gray", ["K:motion", "lambda:800", "fast:2"], dict(kernel="motion", lam=800, fast=True, threads=2)),
    ("colour", ["K:disk:2"], dict(kernel="disk:2")),
    ("colour", ["K:disk:2", "lambda:500", "range:0,1"], dict(kernel="disk:2", lam=500, bounds=(0, 1))),
    ("gray", ["K:motion", "lambda:auto", "range:0.1,inf", "noise:poisson"],
     dict(kernel="motion", lam="auto", bounds=(0.1, np.inf), noise="poisson")),
    # At 16 bits, in and out: the file's floats carry the detail below 8 bits.
    ("deep", ["K:gaussian:1", "lambda:800", "depth:16"], dict(kernel="gaussian:1", lam=800, depth=16)),
    ("colour", ["K:disk:2", "lambda:500", "prior:tgv"], dict(kernel="disk:2", lam=500, prior="tgv")),
    ("gray", ["K:motion", "lambda:300", "prior:tgv", "tgv:4,0.5"],
     dict(kernel="motion", lam=300, prior="tgv", tgv=(4, 0.5))),
    ("gray", ["K:disk:1.5", "lambda:auto", "fast:2", "prior:tgv"],
     dict(kernel="disk:1.5", lam="auto", fast=True, threads=2, prior="tgv")),
    # TGV's weights without the TGV prior are taken and not used, by both.
    ("colour", ["K:disk:2", "lambda:500", "tgv:4,0.5"], dict(kernel="disk:2", lam=500, tgv=(4, 0.5))),
    ("gray", ["K:disk:1.5", "lambda:300", "prior:huber", "huber:0.05"],
     dict(kernel="disk:1.5", lam=300, prior="huber", huber=0.05)),
    ("gray", ["K:disk:1.5", "lambda:300", "prior:sparse", "sparse:0.5"],
     dict(kernel="disk:1.5", lam=300, prior="sparse", sparse=0.5)),
    ("gray", ["K:disk:1.5", "lambda:300", "prior:auto"], dict(kernel="disk:1.5", lam=300, prior="auto")),
    ("gray", ["K:disk:1.5", "lambda:auto", "prior:auto"], dict(kernel="disk:1.5", lam="auto", prior="auto")),
]


@pytest.mark.parametrize("picture, parameters, arguments", COMMAND_CASES)
def test_the_command_lines_result(pictures, tmp_path, picture, parameters, arguments):
    parameters = [p.replace("motion", str(pictures["motion"])) for p in parameters]
    arguments = dict(arguments)
    if arguments["kernel"] == "motion":
        arguments["kernel"] = pictures["motion"]
    depth = arguments.pop("depth", None)
    source = pictures[picture]
    run_kelvo(*parameters, source, tmp_path / "command.png")
    restored = kelvo.restore(pixels(source), **arguments)

    written = pixels(tmp_path / "command.png")
    np.testing.assert_array_equal(to_bytes(restored, written.dtype), written)
    kelvo.write_image(tmp_path / "python.png", restored, depth=depth)
    assert (tmp_path / "python.png").read_bytes() == (tmp_path / "command.png").read_bytes()


def test_auto_lambda_reports_the_command_lines_lambda(pictures, tmp_path):
    printed = run_kelvo("K:disk:2", "lambda:auto", pictures["colour"], tmp_path / "out.png").stderr
    _, info = kelvo.restore(pixels(pictures["colour"]), "disk:2", lam="auto", return_info=True)
    line = [line for line in printed.splitlines() if line.startswith("lambda ")][0]
    assert line.split()[1] == "%.1f" % info.lam
    assert line.endswith("(noise sigma %.2f/255)" % (255 * info.sigma))
    assert info.evaluations > 1


# The prior chosen, as the command prints it after the lambda: "prior tv", "prior tgv:1,1",
# "prior sparse:3".
@pytest.mark.parametrize("lam", [300, "auto"])
def test_auto_prior_reports_the_command_lines_choice(pictures, tmp_path, lam):
    printed = run_kelvo("K:disk:2", "lambda:%s" % lam, "prior:auto", pictures["gray"],
                        tmp_path / "out.png").stderr
    _, info = kelvo.restore(pixels(pictures["gray"]), "disk:2", lam=lam, prior="auto", return_info=True)
    line = [line for line in printed.splitlines() if line.startswith("lambda ")][0]
    chosen = re.fullmatch(r"lambda (\S+) \(noise sigma (\S+)/255\), prior (\w+)(?::(\S+))?", line)
    assert chosen, line
    assert chosen[1] == "%.1f" % info.lam and chosen[2] == "%.2f" % (255 * info.sigma)
    assert info.prior == chosen[3] and info.prior in ("tv", "tgv", "huber", "sparse")
    weights = None if chosen[4] is None else tuple(float(w) for w in chosen[4].split(","))
    if info.prior == "tgv":
        assert info.prior_weight == pytest.approx(weights, rel=1e-6)
    else:
        assert info.prior_weight == (None if weights is None else pytest.approx(weights[0], rel=1e-6))
    assert info.evaluations > 1


def test_sparse_prior_is_positive():
    # A black sky with a few stars, blurred, with noise of 2 grey levels: TV alone rings below
    # black around them.
    sky = np.zeros((32, 36), np.float32)
    sky[[5, 12, 20, 27], [7, 30, 16, 4]] = 1
    kernel = kelvo.kernel("gaussian:1.5")
    padded = np.pad(sky, [(side // 2, side // 2) for side in kernel.shape], mode="symmetric")
    blurred = sum(kernel[i, j] * padded[i:i + sky.shape[0], j:j + sky.shape[1]]
                  for i in range(kernel.shape[0]) for j in range(kernel.shape[1]))
    blurred += np.random.default_rng(1).normal(0, 2 / 255, sky.shape).astype(np.float32)
    assert kelvo.restore(blurred, kernel, lam=2000).min() < 0
    restored, info = kelvo.restore(blurred, kernel, lam=2000, prior="sparse", return_info=True)
    assert restored.min() >= 0
    assert (info.prior, info.prior_weight) == ("sparse", 3.0)


# ------------------------------------------------------------------------------------------------
# Every type and layout of picture: the same floats as the library given the scaled picture.

def _base(pictures):
    return pixels(pictures["colour"])


# name -> (the picture made from the 8-bit crop, the 0..1 floats it stands for). Integers scale
# by their type's largest value; 257 b / 65535 and b / 255 are the same real number, so both
# round to the same float.
def _forms(base):
    exact = base.astype(np.float32) / np.float32(255)
    big = (base.astype(np.uint16) * 257)
    return {
        "uint8": (base, exact),
        "uint16": (big, exact),
        "uint16 big-endian": (big.astype(">u2"), exact),
        "float32": (exact, exact),
        "float64": (base / 255.0, (base / 255.0).astype(np.float32)),
        "gray uint8": (base[..., 1], exact[..., 1]),
        "one channel float32": (exact[..., :1], exact[..., :1]),
        "two channels": (base[..., 1:], exact[..., 1:]),
        "every other pixel": (base[::2, ::3], exact[::2, ::3]),
        "upside down": (base[::-1], exact[::-1]),
        "Fortran order": (np.asfortranarray(base), exact),
        "transposed": (base.transpose(1, 0, 2), exact.transpose(1, 0, 2)),
        "gray float64 column slice": ((base / 255.0)[:, 3:30, 0], (base / 255.0).astype(np.float32)[:, 3:30, 0]),
        "read-only": (np.frombuffer(base.tobytes(), np.uint8).reshape(base.shape), exact),
        "list": (exact[:8, :9, 0].tolist(), exact[:8, :9, 0].astype(np.float64).astype(np.float32)),
        "misaligned float32": (_misaligned(exact), exact),
    }


def _misaligned(array):
    """A copy of the array one byte off float alignment, as unpickled arrays may be."""
    block = np.frombuffer(b"\0" + np.ascontiguousarray(array).tobytes(), np.uint8)[1:]
    copy = block.view(array.dtype).reshape(array.shape)
    assert not copy.flags.aligned
    return copy


FORMS = list(_forms(np.zeros((4, 4, 3), np.uint8)))


@pytest.mark.parametrize("form", FORMS)
def test_every_dtype_and_layout(pictures, library, form):
    image, expected_input = _forms(_base(pictures))[form]
    before = np.array(image, copy=True)
    restored = kelvo.restore(image, "disk:2", lam=500, max_iter=20)

    _, u, _ = library.restore(planar(expected_input), library.kernel("disk:2"), lam=500, max_iter=20)
    float64 = np.asarray(image).dtype == np.float64
    assert restored.dtype == (np.float64 if float64 else np.float32) and restored.shape == np.shape(image)
    np.testing.assert_array_equal(restored, interleaved(u, np.ndim(image)))
    np.testing.assert_array_equal(np.asarray(image), before)


# (what, the axis that the channels of an (H, W, C) picture move to, channel_axis, channels)
LAYOUT_CASES = [
    ("channels first", 0, 0, 3),
    ("channels first, counted from the end", 0, -3, 3),
    ("channels between rows and columns", 1, 1, 3),
    ("channels last, named", 2, -1, 3),
    # More channels than the default takes on the last axis: named, the library takes any number.
    ("six channels first", 0, 0, 6),
    ("six channels last", 2, 2, 6),
]


@pytest.mark.parametrize("what, axis, channel_axis, channels", LAYOUT_CASES, ids=[c[0] for c in LAYOUT_CASES])
def test_channel_axis(pictures, library, what, axis, channel_axis, channels):
    crop = _base(pictures)[:20, :24]
    picture = np.concatenate([crop, 255 - crop], axis=-1)[..., :channels]
    image = np.moveaxis(picture, -1, axis)
    restored = kelvo.restore(image, "disk:2", lam=500, max_iter=20, channel_axis=channel_axis)

    _, u, _ = library.restore(planar(picture.astype(np.float32) / np.float32(255)),
                              library.kernel("disk:2"), lam=500, max_iter=20)
    assert restored.shape == image.shape and restored.flags.c_contiguous
    np.testing.assert_array_equal(restored, np.moveaxis(u, 0, axis))


# (the picture's type, the result's): float64 stays float64, every other type becomes float32.
# Each picture stands for the same float32 values (257 b / 65535 and b / 255 are one real
# number), so each result is the library's one restoration.
DTYPE_CASES = [(np.uint8, np.float32), (np.uint16, np.float32), (">u2", np.float32),
               (np.float32, np.float32), (np.float64, np.float64), (">f8", np.float64)]


@pytest.mark.parametrize("dtype, result_dtype", DTYPE_CASES)
def test_result_dtype(pictures, library, dtype, result_dtype):
    levels = pixels(pictures["gray"])[:20, :24]
    exact = levels.astype(np.float32) / np.float32(255)
    kind = np.dtype(dtype)
    image = (exact if kind.kind == "f" else levels.astype(np.uint16) * 257 if kind.itemsize == 2
             else levels).astype(dtype)
    restored = kelvo.restore(image, "disk:2", lam=500, max_iter=20)

    _, u, _ = library.restore(planar(exact), library.kernel("disk:2"), lam=500, max_iter=20)
    assert restored.dtype == result_dtype
    np.testing.assert_array_equal(restored, u[0].astype(result_dtype))


def test_float64_result_within_the_bounds(pictures, library):
    # 0.3 rounds up to float32: the library holds its float32 result to that float32, which
    # lies above 0.3 as a float64; the float64 result must not.
    image = pixels(pictures["gray"])[:20, :24] / 255.0
    restored = kelvo.restore(image, "disk:2", lam=500, max_iter=20, bounds=(0.1, 0.3))

    _, u, _ = library.restore(planar(image), library.kernel("disk:2"), lam=500, max_iter=20,
                              bounds=(0.1, 0.3))
    reached = u[0].astype(np.float64)
    assert (reached > 0.3).any()
    assert restored.dtype == np.float64 and 0.1 <= restored.min() and restored.max() <= 0.3
    np.testing.assert_array_equal(restored, np.clip(reached, 0.1, 0.3))


# ------------------------------------------------------------------------------------------------
# Every option reaches the library.

def _ramp(height, width):
    return np.linspace(50, 2000, height * width, dtype=np.float32).reshape(height, width)


# restore's keywords -> the library's, with lam 300 and the kernel "disk:2" unless named.
OPTION_CASES = [
    ("laplace", dict(noise="laplace"), dict(noise="laplace")),
    ("poisson", dict(noise="poisson"), dict(noise="poisson")),
    ("tol", dict(tol=0.02), dict(tol=0.02)),
    ("no tol", dict(tol=0, max_iter=7), dict(tol=0, max_iter=7)),
    ("gammas", dict(gamma1=2.5, gamma2=3, noise="laplace"), dict(gamma1=2.5, gamma2=3, noise="laplace")),
    ("varying lambda", dict(lam="ramp"), dict(varying="ramp")),
    ("free boundary", dict(boundary="free"), dict(boundary="free")),
    ("fast", dict(fast=True, threads=1), dict(fast_threads=1)),
    ("fast on 3 threads", dict(fast=True, threads=3, noise="poisson"), dict(fast_threads=3, noise="poisson")),
    ("array kernel", dict(kernel=np.array([[1, 2, 1], [0, 4, 2]]) / 10), dict(kernel=np.array([[1, 2, 1], [0, 4, 2]]) / 10)),
    ("misaligned arrays", dict(kernel=_misaligned(np.full((3, 3), 1 / 9, np.float32)), lam="ramp misaligned"),
     dict(kernel=np.full((3, 3), 1 / 9, np.float32), varying="ramp")),
    ("auto", dict(lam="auto"), dict(auto=True)),
    ("auto in fast mode", dict(lam="auto", fast=True, threads=2), dict(auto=True, fast_threads=2)),
    ("bounds", dict(bounds=(0.2, 0.6)), dict(bounds=(0.2, 0.6))),
    ("positivity, gamma3", dict(bounds=(0, np.inf), gamma3=3, noise="laplace"),
     dict(bounds=(0, np.inf), gamma3=3, noise="laplace")),
    ("bounds in fast mode", dict(bounds=(0.1, 0.9), fast=True, threads=2), dict(bounds=(0.1, 0.9), fast_threads=2)),
    ("bounds, varying lambda", dict(bounds=(0, 0.5), lam="ramp"), dict(bounds=(0, 0.5), varying="ramp")),
]


@pytest.mark.parametrize("name, arguments, expected", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_options(pictures, library, name, arguments, expected):
    image = pixels(pictures["gray"]).astype(np.float32) / np.float32(255)
    arguments = {"kernel": "disk:2", "lam": 300, **arguments}
    expected = {"kernel": library.kernel("disk:2"), "lam": 300, **expected}
    if expected.get("varying") == "ramp":
        expected["varying"] = _ramp(*image.shape)
        arguments["lam"] = expected["varying"] if arguments["lam"] == "ramp" else _misaligned(expected["varying"])
    restored, info = kelvo.restore(image, return_info=True, **arguments)

    status, u, found = library.restore(planar(image), **expected)
    np.testing.assert_array_equal(restored, u[0])
    assert info.converged == (status == 1)
    if found is not None:
        assert (info.lam, info.sigma, info.evaluations) == (
            pytest.approx(found.Lambda, rel=0), pytest.approx(found.Sigma, rel=0), found.Evaluations)


@pytest.mark.parametrize("fast", [False, True])
def test_fftw_cleanup(tmp_path, fast):
    # FFTW's planner is the process's: a run that may leave FFTW as it leaves it keeps the wisdom
    # its plans made; the default returns FFTW to the state it found. In a process of
    # its own, so that no wisdom stays behind for the exact-mode tests.
    program = """if True:
        import ctypes, sys, numpy as np, kelvo
        fftw = ctypes.CDLL("libfftw3f.so.3")
        # The free of the process, which is a sanitizer's where one is loaded.
        libc = ctypes.CDLL(None)
        fftw.fftwf_export_wisdom_to_string.restype = ctypes.c_void_p
        libc.free.argtypes = [ctypes.c_void_p]
        def wisdom():
            text = fftw.fftwf_export_wisdom_to_string()
            try:
                return ctypes.string_at(text)
            finally:
                libc.free(text)
        image = np.random.default_rng(1).random((40, 40), dtype=np.float32)
        options = dict(fast=True, threads=1, plan="measure") if sys.argv[1] == "fast" else {}
        initial = wisdom()
        kelvo.restore(image, "disk:1", max_iter=2, fftw_cleanup=False, **options)
        kept = wisdom()
        kelvo.restore(image, "disk:1", max_iter=2, **options)
        print(kept != initial, wisdom() == initial)
        """
    done = subprocess.run([sys.executable, "-c", program, "fast" if fast else "exact"],
                          capture_output=True, text=True,
                          env={**os.environ, "XDG_CACHE_HOME": str(tmp_path)})
    assert (done.stdout, done.stderr) == ("True True\n", "")


# ------------------------------------------------------------------------------------------------
# Bad input: the right exception, the library's text where it has one, and nothing on stderr.

def _picture():
    return np.linspace(0, 1, 12 * 10, dtype=np.float32).reshape(12, 10)


# (what, restore's arguments over a good call, exception, a piece of its text)
BAD_CASES = [
    ("4-D image", dict(image=np.zeros((4, 4, 3, 2))), ValueError, "must be 2-D (H, W) or 3-D (H, W, C), not 4-D"),
    ("1-D image", dict(image=np.zeros(9)), ValueError, "not 1-D"),
    ("0-D image", dict(image=np.float32(3)), ValueError, "not 0-D"),
    ("no channels", dict(image=np.zeros((5, 5, 0))), ValueError, "0 channels"),
    # A last axis too long for channels is a channel-first picture's or a stack's width.
    ("channel-first image without channel_axis", dict(image=np.zeros((3, 40, 32))), ValueError,
     "image's last axis has 32 entries, too many for channels (at most 4 without channel_axis): "
     "for a channel-first (C, H, W) picture give channel_axis=0; for a stack of pictures use "
     "kelvo.dask.restore_stack"),
    ("4-D image, a stack", dict(image=np.zeros((4, 12, 10, 3))), ValueError, "use kelvo.dask.restore_stack"),
    ("channel_axis beyond the axes", dict(image=np.zeros((12, 10, 3)), channel_axis=3), AxisError,
     "channel_axis: axis 3 is out of bounds for array of dimension 3"),
    ("channel_axis before the axes", dict(image=np.zeros((12, 10, 3)), channel_axis=-4), AxisError,
     "axis -4 is out of bounds"),
    ("3-D image with channel_axis=None", dict(image=np.zeros((12, 10, 3)), channel_axis=None), ValueError,
     "image must be 2-D (H, W) with channel_axis=None, not 3-D"),
    ("2-D image with channel_axis", dict(channel_axis=-1), ValueError,
     "image must be 3-D (channels, H and W) with channel_axis=-1, not 2-D (channel_axis=None for a gray picture)"),
    ("channel_axis True", dict(image=np.zeros((12, 10, 3)), channel_axis=True), TypeError,
     "channel_axis must be an integer or None, not bool"),
    ("channel_axis of text", dict(image=np.zeros((12, 10, 3)), channel_axis="0"), TypeError,
     "channel_axis must be an integer or None, not str"),
    ("no pixels", dict(image=np.zeros((0, 5))), ValueError, "at least 2 x 2 pixels"),
    ("one row", dict(image=np.zeros((1, 50))), ValueError, "at least 2 x 2 pixels"),
    ("int32 image", dict(image=np.zeros((5, 5), np.int32)), ValueError, "uint8, uint16, float32 or float64, not int32"),
    ("bool image", dict(image=np.zeros((5, 5), bool)), ValueError, "not bool"),
    ("complex image", dict(image=np.zeros((5, 5), complex)), ValueError, "not complex128"),
    ("text image", dict(image="picture.png"), ValueError, "not <U11"),
    # A NaN is a missing pixel; a picture of nothing but is refused by the library.
    ("only NaN in the image", dict(image=np.full((5, 5), np.nan)), ValueError, "no observed pixel"),
    ("infinity from float64", dict(image=np.full((5, 5), 1e300)), ValueError, "The image has infinite values."),
    ("NaN in the kernel", dict(kernel=np.array([[0.5, np.nan]])), ValueError, "Kernel must have a finite, nonzero sum."),
    ("kernel summing to 0", dict(kernel=np.array([[1.0, -1.0]])), ValueError, "Kernel must have a finite, nonzero sum."),
    # It would restore the negated picture.
    ("negated kernel", dict(kernel=-np.full((3, 3), 1 / 9)), ValueError, "Kernel must have a positive sum."),
    ("empty kernel", dict(kernel=np.zeros((0, 3))), ValueError, "Kernel has no elements."),
    ("3-D kernel", dict(kernel=np.ones((3, 3, 3))), ValueError, "kernel must be a 2-D array, not 3-D"),
    ("kernel of texts", dict(kernel=[["a"]]), TypeError, "kernel must be a 2-D array of real numbers"),
    ("kernel of another kind", dict(kernel={"disk": 3}), TypeError, "not dict"),
    ("bad disk", dict(kernel="disk:big"), ValueError, 'Kernel "disk:big": the radius must be a number.'),
    ("huge Gaussian", dict(kernel="gaussian:300"), ValueError, 'Kernel "gaussian:300": the sigma must be between 0 and 250.'),
    ("missing kernel file", dict(kernel="no-such-kernel.txt"), FileNotFoundError, 'Unable to open file'),
    ("negative lambda", dict(lam=-3), ValueError, "Parameter lambda must be positive and finite."),
    ("NaN lambda", dict(lam=float("nan")), ValueError, "Parameter lambda must be positive and finite."),
    ("infinite lambda", dict(lam=1e39), ValueError, "Parameter lambda must be positive and finite."),
    ("lambda of another word", dict(lam="best"), ValueError, 'not "best"'),
    ("lambda True", dict(lam=True), TypeError, "lam must be a real number, not bool"),
    ("3-D lambda", dict(lam=np.ones((12, 10, 1))), ValueError, "must be 2-D (H, W), not 3-D"),
    ("lambda of the wrong size", dict(lam=np.ones((10, 12))), ValueError, "Image is 10x12 but lambda is 12x10."),
    ("negative varying lambda", dict(lam=-np.ones((12, 10))), ValueError, "Varying lambda must be finite and not negative."),
    ("varying lambda, free boundary", dict(lam=np.ones((12, 10)), boundary="free"), ValueError,
     "A varying lambda cannot be combined with free boundaries."),
    ("unknown noise", dict(noise="salt"), ValueError, 'Unknown noise model, "salt".'),
    ("noise of another kind", dict(noise=2), TypeError, "noise must be a text"),
    ("unknown boundary", dict(boundary="wrap"), ValueError, 'Unknown boundary, "wrap" (mirror or free).'),
    ("negative tol", dict(tol=-1e-3), ValueError, "Parameter tol must be zero or positive."),
    ("NaN tol", dict(tol=float("nan")), ValueError, "Parameter tol must be zero or positive."),
    ("tol of text", dict(tol="small"), TypeError, "tol must be a real number"),
    ("zero gamma1", dict(gamma1=0), ValueError, "Parameter gamma1 must be positive and finite."),
    ("infinite gamma2", dict(gamma2=float("inf"), noise="poisson"), ValueError, "Parameter gamma2 must be positive and finite."),
    ("no iterations", dict(max_iter=0), ValueError, "max_iter must be from 1 to 2147483647, not 0"),
    ("too many iterations", dict(max_iter=2**31), ValueError, "max_iter must be from 1"),
    ("fractional iterations", dict(max_iter=2.5), TypeError, "integer"),
    ("threads without fast mode", dict(threads=2), ValueError, "threads is for fast mode (fast=True)"),
    ("too many threads", dict(fast=True, threads=1025), ValueError, "threads must be from 0 to 1024, not 1025"),
    ("negative threads", dict(fast=True, threads=-1), ValueError, "threads must be from 0 to 1024, not -1"),
    ("unknown planning", dict(plan="exhaustive"), ValueError, 'Unknown planning, "exhaustive" (measure or estimate).'),
    ("callback not callable", dict(callback=3), TypeError, "callback must be callable, not int"),
    ("bounds reversed", dict(bounds=(1, 0)), ValueError, "bounds must be two numbers (low, high) with low <= high"),
    ("NaN bound", dict(bounds=(float("nan"), 1)), ValueError, "with low <= high"),
    ("bounds beyond every number", dict(bounds=(np.inf, np.inf)), ValueError, "a finite value between them"),
    ("one bound", dict(bounds=1), TypeError, "bounds must be a pair (low, high), not 1"),
    ("three bounds", dict(bounds=(0, 1, 2)), TypeError, "bounds must be a pair (low, high), not (0, 1, 2)"),
    ("bounds of text", dict(bounds=("a", "b")), TypeError, "bounds' low must be a real number, not str"),
    ("bounds, free boundary", dict(bounds=(0, 1), boundary="free"), ValueError,
     "A range cannot be combined with free boundaries."),
    ("negative gamma3", dict(bounds=(0, 1), gamma3=-1), ValueError,
     "Parameter gamma3 must be positive and finite, or 0 to have it chosen."),
    ("unknown prior", dict(prior="tgv2"), ValueError, 'Unknown prior, "tgv2" (tv, tgv, huber, sparse or auto).'),
    ("unknown prior x", dict(prior="x"), ValueError, 'Unknown prior, "x" (tv, tgv, huber, sparse or auto).'),
    ("zero sparse weight", dict(prior="sparse", sparse=0), ValueError,
     "Parameter sparse must be a positive weight, at most 1e4."),
    ("NaN sparse weight", dict(prior="sparse", sparse=float("nan")), ValueError, "Parameter sparse must be"),
    ("too large a sparse weight", dict(prior="sparse", sparse=2e4), ValueError, "Parameter sparse must be"),
    # Checked with any prior, as the command line checks sparse: on its own.
    ("negative sparse weight, TV prior", dict(sparse=-1), ValueError, "Parameter sparse must be"),
    ("sparse weight of text", dict(sparse="a"), TypeError, "sparse must be a real number, not str"),
    ("sparse, free boundary", dict(prior="sparse", boundary="free"), ValueError,
     "The sparse prior cannot be combined with free boundaries."),
    ("prior of another kind", dict(prior=2), TypeError, "prior must be a text, not int"),
    ("zero TGV weight", dict(prior="tgv", tgv=(0, 1)), ValueError,
     "Parameter tgv must be two positive weights alpha0,alpha1."),
    ("NaN TGV weight", dict(prior="tgv", tgv=(2, float("nan"))), ValueError, "two positive weights"),
    # Checked with either prior, as the command line checks tgv: on its own.
    ("infinite TGV weight, TV prior", dict(tgv=(float("inf"), 1)), ValueError, "two positive weights"),
    ("one TGV weight", dict(tgv=2), TypeError, "tgv must be a pair (alpha0, alpha1), not 2"),
    ("TGV weights of text", dict(tgv=("a", "b")), TypeError, "tgv's alpha0 must be a real number, not str"),
    ("TGV, free boundary", dict(prior="tgv", boundary="free"), ValueError,
     "The TGV prior cannot be combined with free boundaries."),
    ("diverging", dict(gamma1=1e-38, lam=1e5), ValueError, "The restoration diverged: the estimate is no longer finite."),
]


@pytest.mark.parametrize("what, arguments, exception, text", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_bad_input(capfd, what, arguments, exception, text):
    arguments = {"image": _picture(), "kernel": "disk:1", **arguments}
    with pytest.raises(exception) as raised:
        kelvo.restore(arguments.pop("image"), arguments.pop("kernel"), **arguments)
    assert text in str(raised.value)
    assert capfd.readouterr().err == ""


@pytest.mark.skipif("LD_PRELOAD" in os.environ,
                    reason="a sanitizer's runtime reserves more address space than the limit leaves")
def test_a_run_beyond_memory():
    # Under an address-space limit that leaves 150 MB, a 3000 x 3000 picture, whose restoration
    # needs several times that, is refused before the library allocates it.
    program = """if True:
        import resource, numpy as np, kelvo
        image = np.full((3000, 3000), 0.5, np.float32)
        size = [l for l in open("/proc/self/status") if l.startswith("VmSize:")][0].split()[1]
        limit = int(size) * 1024 + 150 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            kelvo.restore(image, "disk:1")
        except MemoryError as error:
            print(error)
        """
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert done.stderr == ""
    assert re.fullmatch(r"This restoration needs \d+ MiB; \d+ MiB are available.\n", done.stdout)


def test_missing_pixels_are_filled():
    # Without blur, NaN holes inside the flat left half of a picture of two take its value.
    image = np.where(np.arange(24)[None, :] < 16, 0.2, 0.8).astype(np.float32).repeat(20, axis=0)
    holes = np.zeros(image.shape, bool)
    holes[8:10, 10:13] = holes[15, 4] = holes[3, 0] = True
    image[holes] = np.nan
    restored = kelvo.restore(image, np.ones((1, 1)), lam=500, tol=1e-5, max_iter=2000)
    assert np.isfinite(restored).all()
    np.testing.assert_allclose(restored[holes], 0.2, atol=2e-3)


def test_namespace_is_the_api():
    # What dir(), tab completion and star imports offer: the API and the dunders (with the dask
    # submodule once imported), none of the modules and helpers the package uses.
    listed = {name for name in dir(kelvo) if not (name.startswith("__") and name.endswith("__"))}
    assert listed - {"dask"} == set(kelvo.__all__)
    star = {}
    exec("from kelvo import *", star)
    assert set(star) - {"__builtins__"} == set(kelvo.__all__)


def test_defaults_follow_the_command_and_the_library():
    # The command's lambda and iteration limit (not the C record's 25 and 100); the record's
    # tolerance, weights and noise model, as the compiled module reads them from it.
    parameters = inspect.signature(kelvo.restore).parameters
    assert parameters["lam"].default == 20 and parameters["max_iter"].default == 140
    record = kelvo._kelvo.defaults
    for name in ("tol", "gamma1", "gamma2", "gamma3"):
        assert np.float32(parameters[name].default) == np.float32(record[name]), name
    assert parameters["noise"].default == record["noise"]
    assert record["tgv"] == (2.0, 1.0)
    assert (record["huber"], record["sparse"]) == (np.float32(0.03), 3.0)


# ------------------------------------------------------------------------------------------------
# Warnings: the library's, and the options that say nothing.

WARNING_CASES = [
    ("lambda below the range", dict(lam=0.1), "lambda 0.1 is outside 0.5 to 100000"),
    ("lambda above the range", dict(lam=2e6, noise="laplace"), "lambda 2e+06 is outside 1.5 to 1e+06"),
    ("kernel larger than the picture", dict(kernel="disk:8"), "the kernel (17x17) is larger than the picture (10x12)"),
    ("plan without fast mode", dict(plan="measure"), 'plan="measure" is for fast mode'),
    ("no noise to estimate", dict(lam="auto"),
     "no noise level can be estimated (the picture is smaller than 16 x 16 pixels); lambda stays 20."),
]


@pytest.mark.parametrize("what, arguments, text", WARNING_CASES, ids=[c[0] for c in WARNING_CASES])
def test_warnings(capfd, what, arguments, text):
    arguments = {"kernel": "disk:1", "max_iter": 3, **arguments}
    with pytest.warns(kelvo.KelvoWarning) as caught:
        kelvo.restore(_picture(), arguments.pop("kernel"), **arguments)
    assert len(caught) == 1 and text in str(caught[0].message)
    assert capfd.readouterr().err == ""


# ------------------------------------------------------------------------------------------------
# Progress: the callback sees every iteration, stops the run, and its exceptions come through.

def test_callback_sees_every_iteration(pictures):
    seen = []
    _, info = kelvo.restore(pixels(pictures["gray"]), "disk:2", lam=300,
                            callback=lambda i, delta: seen.append((i, delta)), return_info=True)
    assert [i for i, _ in seen] == list(range(1, len(seen) + 1))
    # The converging iteration is not reported: the run ends there.
    assert info.converged and info.iterations == len(seen) + 1
    assert all(isinstance(delta, float) and delta > 0 for _, delta in seen)


@pytest.mark.parametrize("stop", [False, 0, np.False_, ""])
def test_callback_stops_the_run(pictures, library, stop):
    image = pixels(pictures["gray"])
    restored, info = kelvo.restore(image, "disk:2", lam=300, tol=0,
                                   callback=lambda i, delta: stop if i == 3 else None,
                                   return_info=True)
    # Stopped after iteration 3: where a run of 3 iterations ends.
    _, u, _ = library.restore(planar(image.astype(np.float32) / np.float32(255)), library.kernel("disk:2"), lam=300,
                              tol=0, max_iter=3)
    np.testing.assert_array_equal(restored, u[0])
    assert (info.converged, info.iterations) == (False, 3)


def test_callbacks_exception_comes_through(pictures):
    class Failure(Exception):
        pass

    def callback(iteration, delta):
        if iteration == 2:
            raise Failure("from the callback")

    with pytest.raises(Failure, match="from the callback"):
        kelvo.restore(pixels(pictures["gray"]), "disk:2", lam=300, callback=callback)


def test_callbacks_answer_without_truth(pictures):
    with pytest.raises(ValueError, match="truth value"):
        kelvo.restore(pixels(pictures["gray"]), "disk:2", callback=lambda i, d: np.zeros(2))


# ------------------------------------------------------------------------------------------------
# Ctrl-C: SIGINT raises KeyboardInterrupt within an iteration, during the callback or while the
# library computes.

LONG_RUN = 200000


def _long_run(callback):
    # Without a tolerance, a run that would take thousands of iterations.
    image = np.random.default_rng(5).random((24, 24), dtype=np.float32)
    return kelvo.restore(image, "disk:1", lam=300, tol=0, max_iter=LONG_RUN, callback=callback,
                         return_info=True)


def test_ctrl_c_during_the_callback():
    seen = []

    def callback(iteration, delta):
        seen.append(iteration)
        if iteration == 4:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        _long_run(callback)
    assert seen == [1, 2, 3, 4]


def test_ctrl_c_while_the_library_computes():
    # Another thread sends SIGINT once the main thread is inside the library. The callback is a
    # builtin that records the iterations without running Python code, which would see the
    # signal itself: only the check at each iteration can stop the run early.
    main = threading.main_thread().ident
    deltas = {}

    def interrupt():
        while not waits_in_the_library(main):
            threading.Event().wait(0.001)
        signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _long_run(deltas.__setitem__)
    finally:
        sender.join()
    assert len(deltas) < LONG_RUN


PROFILES = "/usr/share/color/icc/ghostscript"


# light="linear" with a file's metadata restores what light:linear restores from the file: by its
# profile's curves, or sRGB's without one, and a float file as it is; light="srgb" names sRGB's
# curve for any array.
@pytest.mark.parametrize("case, parameters", [
    ("srgb", ["K:disk:2", "lambda:300"]),
    ("a98", ["K:disk:2", "lambda:300"]),
    ("a98", ["K:disk:1.5", "lambda:auto", "range:0,1"]),
    ("float", ["K:disk:2", "lambda:300"]),
])
def test_linear_light_is_the_command_lines(pictures, tmp_path, case, parameters):
    colour = pixels(pictures["colour"])
    if case == "float":
        source = tmp_path / "in.tif"
        kelvo.write_image(source, colour.astype(np.float32) / 255, depth=32)
    else:
        source = tmp_path / "in.png"
        profile = None
        if case == "a98":
            if not os.path.exists(os.path.join(PROFILES, "a98.icc")):
                pytest.skip("Ghostscript's ICC profiles (libgs-common) are not installed")
            with open(os.path.join(PROFILES, "a98.icc"), "rb") as file:
                profile = file.read()
        Image.fromarray(colour).save(source, icc_profile=profile)
    output = "command.tif" if case == "float" else "command.png"
    depth = ["depth:32"] if case == "float" else []
    run_kelvo(*parameters, *depth, "light:linear", source, tmp_path / output)

    image, metadata = kelvo.read_image(source, metadata=True)
    arguments = {"lam": parameters[1].split(":")[1], "bounds": (0, 1) if len(parameters) > 2 else None}
    arguments["lam"] = "auto" if arguments["lam"] == "auto" else float(arguments["lam"])
    restored = kelvo.restore(image, parameters[0][2:], light="linear", metadata=metadata, **arguments)
    kelvo.write_image(tmp_path / output.replace("command", "python"), restored,
                      depth=32 if case == "float" else None, metadata=metadata)
    assert (tmp_path / output.replace("command", "python")).read_bytes() == (tmp_path / output).read_bytes()
    if case == "srgb":
        as_srgb = kelvo.restore(image, "disk:2", lam=300, light="srgb")
        np.testing.assert_array_equal(as_srgb, restored)
    if case == "float":
        np.testing.assert_array_equal(restored, kelvo.restore(image, "disk:2", lam=300))
    else:
        assert not np.array_equal(restored, kelvo.restore(image, parameters[0][2:], **arguments))


def test_auto_prior_in_linear_light_within_bounds(pictures, tmp_path):
    # As the command: lambda and prior chosen without the bounds, then restored at them within.
    run_kelvo("K:disk:1.5", "lambda:auto", "prior:auto", "range:0,1", "light:linear",
              pictures["colour"], tmp_path / "command.png")
    image, metadata = kelvo.read_image(pictures["colour"], metadata=True)
    restored, info = kelvo.restore(image, "disk:1.5", lam="auto", prior="auto", bounds=(0, 1),
                                   light="linear", metadata=metadata, return_info=True)
    kelvo.write_image(tmp_path / "python.png", restored, metadata=metadata)
    assert (tmp_path / "python.png").read_bytes() == (tmp_path / "command.png").read_bytes()
    assert info.prior in ("tv", "tgv", "huber", "sparse")


@pytest.mark.parametrize("arguments, exception", [
    (dict(light="gamma"), ValueError),
    (dict(light=None), ValueError),
    (dict(light="linear", metadata=[("icc", b"")]), TypeError),
    (dict(light="linear", metadata={"icc": "text"}), TypeError),
])
def test_light_refused(arguments, exception):
    with pytest.raises(exception):
        kelvo.restore(np.zeros((8, 8), np.float32), "disk:1", **arguments)
