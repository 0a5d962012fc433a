"""Fixtures of the package's tests: small pictures, the kelvo command, and the C library itself.

What the package computes is checked against two references it has no part in: the output files
of the kelvo command, and libkelvo.so called through ctypes with planar float32 arrays.
"""
import ctypes
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

SOURCE_DIR = os.environ["KELVO_SOURCE_DIR"]
KELVO_BIN = os.environ["KELVO_BIN"]
SAMPLE = os.path.join(SOURCE_DIR, "examples", "astronaut-blurry.png")

# A stroke of motion blur, neither symmetric nor of odd sides: the Fourier path.
MOTION_KERNEL = "0.1 0.2 0.3\n0 0.25 0.15\n"


def run_kelvo(*args):
    """Runs the kelvo command; its output must succeed."""
    done = subprocess.run([KELVO_BIN, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def pixels(path):
    """The pixels of a file as PIL decodes it: uint8, or uint16 for a 16-bit file."""
    with Image.open(path) as image:
        array = np.asarray(image)
    return array.astype(np.uint16) if image.mode in ("I", "I;16") else array


def to_bytes(values, dtype=np.uint8):
    """8-bit (or 16-bit) levels as the library's writers round: clamped to 0..1, NaN to 0, then
    the nearest level, 0.5 up, in float32."""
    values = np.asarray(values, np.float32)
    clipped = np.where(values >= 0, np.minimum(values, np.float32(1)), np.float32(0))
    return (clipped * np.float32(np.iinfo(dtype).max) + np.float32(0.5)).astype(dtype)


@pytest.fixture(scope="session")
def pictures(tmp_path_factory):
    """Small crops of the sample picture (blurred by a disk of radius 3, with noise) as PNG
    files that PIL wrote: "colour" 48 x 40, "gray" 40 x 36, "deep" the gray one at 16 bits with
    detail below the 8-bit levels, and "motion" (a kernel file)."""
    folder = tmp_path_factory.mktemp("pictures")
    paths = {"colour": folder / "colour.png", "gray": folder / "gray.png",
             "deep": folder / "deep.png", "motion": folder / "motion.txt"}
    with Image.open(SAMPLE) as sample:
        sample.convert("RGB").crop((200, 100, 248, 140)).save(paths["colour"])
        gray = sample.convert("L").crop((120, 180, 160, 216))
        gray.save(paths["gray"])
    fine = np.random.default_rng(3).integers(0, 200, (36, 40))
    Image.fromarray((np.asarray(gray) * 256 + fine).astype(np.uint16)).save(paths["deep"])
    paths["motion"].write_text(MOTION_KERNEL)
    return paths


class ImageObj(ctypes.Structure):
    _fields_ = [("Data", ctypes.POINTER(ctypes.c_float)), ("Width", ctypes.c_int),
                ("Height", ctypes.c_int), ("NumChannels", ctypes.c_int)]


class VeskAutoResult(ctypes.Structure):
    _fields_ = [("Lambda", ctypes.c_float), ("Sigma", ctypes.c_float), ("Evaluations", ctypes.c_int),
                ("Prior", ctypes.c_int), ("PriorWeight", ctypes.c_float),
                ("PriorWeight2", ctypes.c_float)]


class Library:
    """libkelvo.so, called as a C program would; planar float32 (C, H, W) arrays."""

    def __init__(self, path):
        self.lib = lib = ctypes.CDLL(path)
        lib.VeskNewOpt.restype = ctypes.c_void_p
        lib.VeskSetLambda.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.VeskSetTol.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.VeskSetGamma1.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.VeskSetGamma2.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.VeskSetMaxIter.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.VeskSetFast.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.VeskSetRange.argtypes = [ctypes.c_void_p, ctypes.c_float, ctypes.c_float]
        lib.VeskSetGamma3.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.VeskSetNoiseModel.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.VeskSetBoundary.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.VeskSetKernel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.VeskSetVaryingLambda.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.VeskSetPlotFun.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.VeskFreeOpt.argtypes = [ctypes.c_void_p]
        restore_args = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                        ctypes.c_void_p]
        lib.TvRestore.argtypes = restore_args
        lib.TvRestoreAuto.argtypes = restore_args + [ctypes.POINTER(VeskAutoResult)]
        lib.ReadImageObj.argtypes = [ctypes.POINTER(ImageObj), ctypes.c_char_p]
        lib.ReadImageObjGrayscale.argtypes = [ctypes.POINTER(ImageObj), ctypes.c_char_p]
        lib.ReadKernel.argtypes = [ctypes.POINTER(ImageObj), ctypes.c_char_p]
        lib.WriteImageObj.argtypes = [ImageObj, ctypes.c_char_p, ctypes.c_int]
        lib.FreeImageObj.argtypes = [ImageObj]

    def restore(self, f, kernel, lam=20.0, noise="gaussian", tol=1e-3, max_iter=140, gamma1=5.0,
                gamma2=8.0, boundary="mirror", fast_threads=-1, varying=None, auto=False,
                bounds=None, gamma3=0.0):
        """(status, u, VeskAutoResult or None) of TvRestore or TvRestoreAuto from u = f."""
        lib = self.lib
        f = np.ascontiguousarray(f, np.float32)
        kernel = np.ascontiguousarray(kernel, np.float32)
        u = f.copy()
        opt = lib.VeskNewOpt()
        try:
            assert lib.VeskSetNoiseModel(opt, noise.encode())
            assert lib.VeskSetBoundary(opt, boundary.encode())
            assert lib.VeskSetFast(opt, fast_threads)
            lib.VeskSetKernel(opt, kernel.ctypes.data, kernel.shape[1], kernel.shape[0])
            lib.VeskSetLambda(opt, lam)
            if varying is not None:
                varying = np.ascontiguousarray(varying, np.float32)
                lib.VeskSetVaryingLambda(opt, varying.ctypes.data, varying.shape[1], varying.shape[0])
            lib.VeskSetTol(opt, tol)
            lib.VeskSetMaxIter(opt, max_iter)
            lib.VeskSetGamma1(opt, gamma1)
            lib.VeskSetGamma2(opt, gamma2)
            if bounds is not None:
                assert lib.VeskSetRange(opt, *bounds)
            lib.VeskSetGamma3(opt, gamma3)
            lib.VeskSetPlotFun(opt, None, None)
            channels, height, width = f.shape
            if auto:
                found = VeskAutoResult()
                status = lib.TvRestoreAuto(u.ctypes.data, f.ctypes.data, width, height, channels,
                                           opt, ctypes.byref(found))
            else:
                found = None
                status = lib.TvRestore(u.ctypes.data, f.ctypes.data, width, height, channels, opt)
        finally:
            lib.VeskFreeOpt(opt)
        assert status, "the C library refused the run"
        return status, u, found

    def _image(self, reader, argument):
        image = ImageObj()
        assert reader(ctypes.byref(image), os.fsencode(argument))
        try:
            shape = (image.NumChannels, image.Height, image.Width)
            return np.ctypeslib.as_array(image.Data, shape=(int(np.prod(shape)),)).reshape(shape).copy()
        finally:
            self.lib.FreeImageObj(image)

    def read_image(self, path):
        return self._image(self.lib.ReadImageObj, path)

    def read_gray(self, path):
        return self._image(self.lib.ReadImageObjGrayscale, path)

    def kernel(self, text):
        return self._image(self.lib.ReadKernel, text)[0]

    def write_image(self, path, planar, quality=85):
        planar = np.ascontiguousarray(planar, np.float32)
        image = ImageObj(planar.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), planar.shape[2],
                         planar.shape[1], planar.shape[0])
        assert self.lib.WriteImageObj(image, os.fsencode(path), quality)


@pytest.fixture(scope="session")
def library():
    return Library(os.environ["KELVO_LIBRARY"])


def planar(array):
    """An (H, W) or (H, W, C) float32 array as the library's (C, H, W)."""
    array = np.asarray(array, np.float32)
    return array[np.newaxis] if array.ndim == 2 else np.ascontiguousarray(np.moveaxis(array, -1, 0))


def interleaved(block, ndim):
    return block[0] if ndim == 2 else np.moveaxis(block, 0, -1)


def waits_in_the_library(thread_id):
    """Whether the thread's Python code stands at restore's call of the compiled module, which
    means that the thread is inside the module whenever the caller holds the GIL."""
    lines, first = inspect.getsourcelines(__import__("kelvo").restore)
    start = first + next(i for i, line in enumerate(lines) if "_kelvo.restore(" in line)
    frame = sys._current_frames().get(thread_id)
    return (frame is not None and frame.f_code.co_name == "restore"
            and frame.f_code.co_filename == inspect.getsourcefile(__import__("kelvo").restore)
            and start <= frame.f_lineno <= start + 2)
