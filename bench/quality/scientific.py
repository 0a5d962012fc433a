#!/usr/bin/python3
"""Scientific pictures benchmark for kelvo.

Eight pictures of the kinds people restore in the sciences (a cell, an immunohistochemistry
stain, a deep-field telescope picture, the Moon, a retina, dense grass, a printed page, a
photograph), all shipped with scikit-image, and two synthetic ones made here (a smooth,
low-contrast fluorescence-like picture and a star field), each under six degradations: disk 2
with Gaussian noise of 3/255, Gaussian 2.5 with Gaussian noise of 1/255, an Airy pattern of
radius 2 with Poisson noise at a peak of 100 photons, a motion streak of 21 pixels with Gaussian
noise of 4/255, disk 4 with Laplace noise of scale 4/255, Gaussian 1 with Gaussian noise of
10/255. Each observation is restored by kelvo with plain TV, TV with `range:0,1`, TGV
(`prior:tgv`), Huber-TV (`prior:huber`), the sparse prior (`prior:sparse`) and the prior chosen
by kelvo (`prior:auto`), each at its best lambda on the lattice 2^(k/4), and with `lambda:auto`
(TV) and `prior:auto lambda:auto`, every run with the matching `noise:` model; and by scikit-image's Richardson-Lucy, Wiener (each at its
best parameter) and unsupervised Wiener. PSNR against the clean picture (0..1, data range 1).

The kernels are computed here as kelvo computes its own (disk, Gaussian, Airy pattern, motion
streak), written as text matrices and given to kelvo as `K:<file>`, so that the blur and every
restoration use the same numbers. Observations are 16-bit PNG files; kelvo writes 16-bit PGM/PPM.

Runs with Debian's python3 (numpy, SciPy, scikit-image, PIL) and imports quality.py beside it
for the lambda search, the peers and the disk and Gaussian kernels. Builds nothing: give it a
kelvo binary (default build/release/kelvo).

    bench/quality/run.sh --scientific --quick           # 6 cases, a couple of minutes
    bench/quality/run.sh --scientific --jobs 8          # all 60 cases
    bench/quality/scientific.py --list                  # the case names
"""

import argparse
import concurrent.futures
import fnmatch
import json
import math
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality as Q  # noqa: E402  (its import checks numpy, SciPy, scikit-image, PIL)

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.ndimage  # noqa: E402
import scipy.special  # noqa: E402
import skimage  # noqa: E402
import skimage.color  # noqa: E402
import skimage.data  # noqa: E402

ROOT = Q.ROOT
G, L, P = Q.G, Q.L, Q.P

# ----------------------------------------------------------------------------------------------
# Pictures, float 0..1, gray (H x W) or colour (H x W x 3). Each loads from the files of
# python3-skimage (no network) or is made here.


def _f(a):
    return np.asarray(a, dtype=np.float64) / 255


def fluorescence(side=256, seed=2101):
    """Smooth and low-contrast, with few edges: some 22 cells (ellipses of 8 to 22 pixels,
    each filled and blurred by a Gaussian of 3 to 6 pixels, 0.06 to 0.22 above the ground, each
    with a brighter, blurred nucleus), 40 small puncta (Gaussians of 1.2 to 2.5 pixels, up to
    0.08) on a dark ground of 0.04 to 0.10 rising gently across the picture. At most about 0.4:
    most of the range is unused, as in a dim fluorescence picture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    v = 0.04 + 0.04 * x / side + 0.02 * y / side
    for _ in range(22):
        cy, cx = rng.uniform(0, side, 2)
        a, b = rng.uniform(8, 22), rng.uniform(8, 22)
        t = rng.uniform(0, math.pi)
        u = ((x - cx) * math.cos(t) + (y - cy) * math.sin(t)) / a
        w = (-(x - cx) * math.sin(t) + (y - cy) * math.cos(t)) / b
        cell = (u * u + w * w <= 1).astype(np.float64)
        nucleus = (u * u + w * w <= 0.2).astype(np.float64)
        s = rng.uniform(3, 6)
        v += rng.uniform(0.06, 0.22) * scipy.ndimage.gaussian_filter(cell, s)
        v += rng.uniform(0.02, 0.08) * scipy.ndimage.gaussian_filter(nucleus, s / 2)
    for _ in range(40):
        cy, cx = rng.uniform(0, side, 2)
        s = rng.uniform(1.2, 2.5)
        v += rng.uniform(0.02, 0.08) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * s * s))
    return np.clip(v, 0, 1)


def stars(side=256, count=120, seed=2102):
    """Point sources on a dark sky: `count` stars at uniform sub-pixel positions, peaks spread
    evenly in log from 0.01 to 0.95 above the sky, each a Gaussian of 0.7 pixels, on a flat sky
    of 0.02 (about 5 grey levels of 255)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    v = np.full((side, side), 0.02)
    s = 0.7
    for cy, cx, peak in zip(rng.uniform(2, side - 2, count), rng.uniform(2, side - 2, count),
                            10 ** rng.uniform(-2, math.log10(0.95), count)):
        y0, x0 = int(cy), int(cx)
        ys, xs = slice(max(y0 - 4, 0), y0 + 5), slice(max(x0 - 4, 0), x0 + 5)
        v[ys, xs] += peak * np.exp(-((y[ys, xs] - cy) ** 2 + (x[ys, xs] - cx) ** 2) / (2 * s * s))
    return np.clip(v, 0, 1)


# name: (loader, source and how it is used). The first eight come from scikit-image's data; the
# licences are what their docstrings say.
PICTURES = {
    "cell": (lambda: _f(skimage.data.cell()[252:508, 294:550]),
             "`skimage.data.cell()`: quantitative phase image of a cell in saline, CC0; 660 x 550 "
             "gray, crop [252:508, 294:550] at full size (as quality.py's `cell`)"),
    "ihc": (lambda: Q._down2(skimage.data.immunohistochemistry()) / 255,
            "`skimage.data.immunohistochemistry()`: IHC stain of colonic glands (CMMI), \"no "
            "known copyright restrictions\"; 512 x 512 colour, halved (2 x 2 means), colour"),
    "hubble": (lambda: skimage.color.rgb2gray(
                   Q._down2(skimage.data.hubble_deep_field()) / 255)[150:406, 200:456],
               "`skimage.data.hubble_deep_field()`: Hubble eXtreme Deep Field, public domain "
               "(NASA); 872 x 1000 colour JPEG, halved, gray, crop [150:406, 200:456] (as "
               "quality.py's `hubble`)"),
    "moon": (lambda: Q._down2(skimage.data.moon()) / 255,
             "`skimage.data.moon()`: surface of the Moon, low contrast, no licence stated in its "
             "docstring; 512 x 512 gray, halved"),
    "retina": (lambda: Q._down2(Q._down2(skimage.data.retina()))[48:304, 48:304] / 255,
               "`skimage.data.retina()`: fundus photograph, CC0 (Mikael Haggstrom); 1411 x 1411 "
               "colour JPEG, halved twice, colour crop [48:304, 48:304] (as quality.py's "
               "`retina`)"),
    "grass": (lambda: _f(skimage.data.grass()[:256, :256]),
              "`skimage.data.grass()`: dense grass, CC0; 512 x 512 gray, crop [0:256, 0:256] at "
              "full size"),
    "page": (lambda: _f(skimage.data.page()[:, 64:320]),
             "`skimage.data.page()`: scanned page of text, no licence stated in its docstring; "
             "191 x 384 gray, crop [:, 64:320] at full size"),
    "motorcycle": (lambda: Q._down2(skimage.data.stereo_motorcycle()[0])[:, 57:313] / 255,
                   "`skimage.data.stereo_motorcycle()`: left picture of a stereo pair "
                   "(Middlebury 2014), no licence stated in its docstring; 500 x 741 colour, "
                   "halved, colour crop [:, 57:313]"),
    "fluo": (fluorescence, "made here: smooth, low-contrast fluorescence-like picture (blurred "
             "cells with nuclei, puncta, a dark ground with a gentle gradient), seeded"),
    "stars": (stars, "made here: 120 point sources (peaks 0.01 to 0.95, log-uniform, Gaussians "
              "of 0.7 pixels) on a flat sky of 0.02, seeded"),
}
SKIMAGE_PICTURES = ("cell", "ihc", "hubble", "moon", "retina", "grass", "page", "motorcycle")
SYNTHETIC_PICTURES = ("fluo", "stars")

# ----------------------------------------------------------------------------------------------
# Kernels, computed as kelvo computes K:disk:, K:gaussian: (quality.py), K:airy: and K:motion:
# (src/image/kernel_shapes.cpp), in single precision as kelvo stores them.

FIRST_DARK_RING = 3.8317059702075125
TENTH_DARK_RING = 32.189679910974404


def airy_kernel(radius):
    """(2 J1(x) / x)^2, x = k rho, the first dark ring at `radius`; each pixel the mean of the
    pattern over S x S points of it (S from the Laplacian at the centre, as kelvo chooses it:
    40 for radius 2), cut at the tenth dark ring (points beyond count as zero)."""
    k = FIRST_DARK_RING / radius
    S = int(min(max(math.ceil(math.sqrt(k * k / (24 * 1e-4))), 2), 128))
    cut = radius * (TENTH_DARK_RING / FIRST_DARK_RING)
    R = int(math.ceil(cut - 0.5))
    cut2 = cut * cut
    off = (np.arange(S) + 0.5) / S - 0.5
    K = np.zeros((2 * R + 1, 2 * R + 1), dtype=np.float32)
    for a in range(R + 1):
        for b in range(a + 1):
            da, db = max(0.0, a - 0.5), max(0.0, b - 0.5)
            if da * da + db * db > cut2:
                continue
            yy, xx = np.meshgrid(b + off, a + off, indexing="ij")
            rho2 = xx * xx + yy * yy
            t = k * np.sqrt(rho2)
            with np.errstate(invalid="ignore", divide="ignore"):
                amp = np.where(t == 0, 1.0, 2 * scipy.special.j1(t) / t)
            m = np.float32(np.sum(np.where(rho2 <= cut2, amp * amp, 0.0)) / (S * S))
            for y, x in {(a, b), (b, a), (-a, b), (-b, a), (a, -b), (b, -a), (-a, -b), (-b, -a)}:
                K[y + R, x + R] = m
    total = float(np.sum(K.astype(np.float64)))
    return (K.astype(np.float64) / total).astype(np.float32)


def _degrees_cos_sin(degrees):
    a = math.fmod(degrees, 180.0)
    if a > 90:
        a -= 180
    elif a < -90:
        a += 180
    if a > 45:
        rest = math.radians(90 - a)
        return math.sin(rest), math.cos(rest)
    if a < -45:
        rest = math.radians(a + 90)
        return math.sin(rest), -math.cos(rest)
    return math.cos(math.radians(a)), math.sin(math.radians(a))


def motion_kernel(length, degrees):
    """A segment of uniform light through the centre, `length` pixels at `degrees` (upwards to
    the right), splatted bilinearly (the tent filter) and integrated exactly piece by piece
    between the crossings of pixel lines; one half drawn, the other its point reflection."""
    ux, uy = _degrees_cos_sin(degrees)
    uy = -uy
    half = 0.5 * length
    R = int(math.ceil(half * max(abs(ux), abs(uy))))
    side = 2 * R + 1
    K = np.zeros((side, side), dtype=np.float32)
    if R == 0:
        K[0, 0] = 1
        return K
    ax, ay = abs(ux), abs(uy)
    kx = ky = 1
    next_x = 1 / ax if ax > 0 else math.inf
    next_y = 1 / ay if ay > 0 else math.inf

    def share(t, u, floor):
        return min(max(t * u - floor, 0.0), 1.0)

    t0 = 0.0
    while t0 < half:
        t1 = min(next_x, next_y, half)
        if t1 > t0:
            tm = 0.5 * (t0 + t1)
            ix, iy = math.floor(tm * ux), math.floor(tm * uy)
            light = np.zeros((2, 2))
            for t, w in ((t0, 1), (tm, 4), (t1, 1)):
                fx, fy = share(t, ux, ix), share(t, uy, iy)
                light += w * np.array([[(1 - fx) * (1 - fy), fx * (1 - fy)],
                                       [(1 - fx) * fy, fx * fy]])
            for j in range(2):
                for i in range(2):
                    x, y = ix + i, iy + j
                    if -R <= x <= R and -R <= y <= R:
                        K[y + R, x + R] = np.float32(K[y + R, x + R]
                                                     + np.float32(light[j, i] * (t1 - t0) / 6))
        if t1 == next_x:
            kx += 1
            next_x = kx / ax
        if t1 == next_y:
            ky += 1
            next_y = ky / ay
        t0 = t1
    flat = K.ravel()
    n = flat.size
    both = (flat[:n // 2] + flat[::-1][:n // 2]).astype(np.float32)
    flat[:n // 2] = both
    flat[n - n // 2:] = both[::-1]
    flat[n // 2] = np.float32(flat[n // 2] * 2)
    total = float(np.sum(flat.astype(np.float64)))
    return (K.astype(np.float64) / total).astype(np.float32)


KERNELS = {
    "disk:2": lambda: Q.disk_kernel(2.0),
    "gaussian:2.5": lambda: Q.gaussian_kernel(2.5),
    "airy:2": lambda: airy_kernel(2.0),
    "motion:21,30": lambda: motion_kernel(21, 30),
    "disk:4": lambda: Q.disk_kernel(4.0),
    "gaussian:1": lambda: Q.gaussian_kernel(1.0),
}


def kernel_array(name):
    """The kernel as float64 holding kelvo's single-precision values."""
    return np.asarray(KERNELS[name](), dtype=np.float32).astype(np.float64)


def kernel_path(name, workdir):
    return os.path.join(workdir, "kernel-" + re.sub(r"[^a-z0-9.]+", "-", name) + ".txt")


def write_kernel(name, workdir):
    """Writes the kernel as a text matrix, every value as the shortest decimal that reads back
    as the same single-precision number."""
    K = np.asarray(KERNELS[name](), dtype=np.float32)
    lines = ["# %s, %d x %d, computed as kelvo's K:%s" % (name, K.shape[1], K.shape[0], name)]
    lines += [" ".join(np.format_float_positional(v, unique=True, trim="-") if v != 0 else "0"
                       for v in row) for row in K]
    with open(kernel_path(name, workdir), "w") as f:
        f.write("\n".join(lines) + "\n")


# ----------------------------------------------------------------------------------------------
# Degradations and cases.

# name: (kernel, noise (model, level: grey levels of 255 for Gaussian and Laplace, the peak
# count for Poisson)).
DEGRADATIONS = {
    "disk2-g3": ("disk:2", (G, 3)),
    "gauss2.5-g1": ("gaussian:2.5", (G, 1)),
    "airy2-p100": ("airy:2", (P, 100)),
    "motion21-g4": ("motion:21,30", (G, 4)),
    "disk4-l4": ("disk:4", (L, 4)),
    "gauss1-g10": ("gaussian:1", (G, 10)),
}

CASES = [(p, d) for p in SKIMAGE_PICTURES + SYNTHETIC_PICTURES for d in DEGRADATIONS]
QUICK = [("cell", "gauss2.5-g1"), ("fluo", "disk2-g3"), ("stars", "airy2-p100"),
         ("grass", "gauss1-g10"), ("page", "motion21-g4"), ("moon", "disk4-l4")]
assert all(c in CASES for c in QUICK)


def case_id(case):
    return "%s-%s" % case


def case_seed(case):
    return zlib.crc32(case_id(case).encode())


def add_noise(b, noise, seed):
    """b (0..1) with the noise, clipped to 0..1 and quantised to 16 bits (uint16)."""
    rng = np.random.default_rng(seed)
    model, p = noise
    if model == G:
        o = b + rng.normal(0.0, p / 255, b.shape)
    elif model == L:
        o = b + rng.laplace(0.0, p / 255, b.shape)
    else:
        o = rng.poisson(p * np.clip(b, 0, None)) / p
    return np.rint(np.clip(o, 0, 1) * 65535).astype(np.uint16)


def write_png16(path, a):
    """A 16-bit PNG of a uint16 picture, gray or RGB (PIL writes no 16-bit RGB)."""
    h, w = a.shape[:2]
    rows = np.ascontiguousarray(a, dtype=">u2").reshape(h, -1)
    raw = b"".join(b"\x00" + row.tobytes() for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 0 if a.ndim == 2 else 2,
                                             0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def read_pnm(path):
    """A raw PGM/PPM (P5/P6, maxval up to 65535) as floats 0..1."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    c = 3 if magic == b"P6" else 1
    dtype = ">u2" if maxval > 255 else "u1"
    a = np.frombuffer(data, dtype=dtype, count=w * h * c, offset=at).astype(np.float64) / maxval
    return a.reshape((h, w, c) if c == 3 else (h, w))


def psnr(x, clean):
    """PSNR in dB, data range 1, of x clipped to 0..1 and quantised to 16 bits, against the clean
    picture, over every pixel and channel."""
    q = np.rint(np.clip(np.asarray(x, dtype=np.float64), 0, 1) * 65535) / 65535
    mse = float(np.mean((q - clean) ** 2))
    return math.inf if mse == 0 else 10 * math.log10(1.0 / mse)


def prepare_case(case, workdir):
    """Writes the case's clean picture (.npy) and 16-bit observation (.png); returns its
    record."""
    picture, degradation = case
    kernel, noise = DEGRADATIONS[degradation]
    cdir = os.path.join(workdir, case_id(case))
    os.makedirs(cdir, exist_ok=True)
    clean = PICTURES[picture][0]()
    obs16 = add_noise(Q.blur_mirrored(clean, kernel_array(kernel)), noise, case_seed(case))
    np.save(os.path.join(cdir, "clean.npy"), clean)
    write_png16(os.path.join(cdir, "observed.png"), obs16)
    return {"id": case_id(case), "picture": picture, "degradation": degradation,
            "kernel": kernel, "noise": list(noise),
            "size": "%dx%d%s" % (clean.shape[1], clean.shape[0], "" if clean.ndim == 2 else "x3"),
            "synthetic": picture in SYNTHETIC_PICTURES,
            "input_psnr": psnr(obs16 / 65535, clean), "methods": {}, "errors": []}


# ----------------------------------------------------------------------------------------------
# The tasks of a case, each run by a worker of its own: kelvo's variants, auto, the peers.

VARIANTS = {"TV": [], "TV+range": ["range:0,1"], "TGV": ["prior:tgv"], "Huber": ["prior:huber"],
            "Sparse": ["prior:sparse"], "Prior-auto": ["prior:auto"]}
# `auto`: lambda:auto with TV; `auto-prior`: prior:auto lambda:auto.
AUTOS = {"auto": [], "auto-prior": ["prior:auto"]}
TASKS = tuple(VARIANTS) + tuple(AUTOS) + ("RL", "Wiener")
EARLY = 6            # a run that stops before this iteration is flagged
RL_MAX_K = 24        # Richardson-Lucy iterations round(2^(k/2)), k from 1: 1 .. 4096
WIENER_K = (-40, 16)  # Wiener balance 2^(k/2): about 1e-6 .. 256


# What `lambda:auto` prints when done: its lambda and the noise level it estimated, or
# "unknown" when it could estimate none (and kept its default lambda).
AUTO_LINE = re.compile(r"lambda\s+([0-9.eE+-]+)\s+"
                       r"\(noise sigma\s+(?:([0-9.eE+-]+)/255|unknown)\)(?:, prior (\S+))?")


def run_kelvo(kelvo, karg, lam, model, inp, out, extra, cwd):
    cmd = [kelvo, karg, "lambda:" + lam, "noise:" + model, "depth:16"] + list(extra) + [inp, out]
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    dt = time.perf_counter() - t0
    return p.returncode == 0 and os.path.exists(out), dt, p.stderr.decode(errors="replace")


def kelvo_search(kelvo, karg, noise, obs_path, out, clean, extra, cwd, errors):
    """The best lambda of kelvo with `extra` on the lattice 2^(k/4) within kelvo's range, by
    quality.py's search from its first guess for that noise."""
    model = noise[0]
    lo, hi = Q.LAMBDA_RANGE[model]
    kmin = math.ceil(Q.LAMBDA_STEPS * math.log2(lo) - 1e-9)
    kmax = math.floor(Q.LAMBDA_STEPS * math.log2(hi) + 1e-9)
    runs = {}

    def evaluate(k):
        if os.path.exists(out):
            os.remove(out)
        lam = Q.lambda_text(Q.lam_of(k))
        ok, dt, err = run_kelvo(kelvo, karg, lam, model, obs_path, out, extra, cwd)
        if not ok:
            errors.append("lambda %s: %s" % (lam, Q.last_line(err)))
            runs[k] = (-math.inf, None, dt)
            return -math.inf
        runs[k] = (psnr(read_pnm(out), clean), Q.iterations(err), dt)
        os.remove(out)
        return runs[k][0]

    k0 = round(Q.LAMBDA_STEPS * math.log2(Q.lambda_guess(noise)))
    k0 -= k0 % Q.LAMBDA_STEPS
    scores = Q.lattice_search(evaluate, k0, kmin, kmax, 2 * Q.LAMBDA_STEPS)
    kb = Q.best_of(scores)
    return {"psnr": scores[kb], "lambda": Q.lam_of(kb), "where": Q.where_best(scores, kmin, kmax),
            "iterations": runs[kb][1], "time": runs[kb][2],
            "grid": [[Q.lam_of(k), runs[k][0], runs[k][1]] for k in sorted(runs)]}


def peer_search(fn, k0, kmin, kmax, coarse, param, clean):
    t0 = time.perf_counter()
    s = Q.lattice_search(lambda k: psnr(fn(k), clean), k0, kmin, kmax, coarse)
    kb = Q.best_of(s)
    return {"psnr": s[kb], "param": param(kb), "where": Q.where_best(s, kmin, kmax),
            "runs": len(s), "time": time.perf_counter() - t0}


def run_task(case, task, kelvo, workdir):
    """One task of a case. Returns (task, {method: figures}, errors)."""
    picture, degradation = case
    kernel, noise = DEGRADATIONS[degradation]
    cdir = os.path.join(workdir, case_id(case))
    pdir = os.path.join(cdir, task.replace("+", "-"))
    os.makedirs(pdir, exist_ok=True)
    clean = np.load(os.path.join(cdir, "clean.npy"))
    obs_path = os.path.join(cdir, "observed.png")
    karg = "K:" + kernel_path(kernel, workdir)
    errors = []
    if task in VARIANTS:
        r = kelvo_search(kelvo, karg, noise, obs_path, os.path.join(pdir, "out.pnm"), clean,
                         VARIANTS[task], pdir, errors)
        return task, {task: r}, errors
    if task in AUTOS:
        out = os.path.join(pdir, "out.pnm")
        ok, dt, err = run_kelvo(kelvo, karg, "auto", noise[0], obs_path, out, AUTOS[task], pdir)
        if not ok:
            return task, {task: None}, ["%s" % Q.last_line(err)]
        m = AUTO_LINE.search(err)
        if not m:
            errors.append("no `lambda ... (noise sigma ...)` line on stderr")
        warnings = [line.strip() for line in re.split(r"[\r\n]+", err)
                    if line.startswith("Warning")]
        errors += ["kelvo said \"%s\"" % line for line in warnings]
        return task, {task: {"psnr": psnr(read_pnm(out), clean),
                             "lambda": float(m.group(1)) if m else None,
                             "sigma": float(m.group(2)) if m and m.group(2) else None,
                             "prior": m.group(3) if m and m.group(3) else None,
                             "iterations": Q.iterations(err), "time": dt,
                             "warning": bool(warnings)}}, errors
    obs = read_png16(obs_path)
    K = kernel_array(kernel)
    if task == "RL":
        return task, {"RL": peer_search(lambda k: Q.richardson_lucy(obs, K, round(2 ** (k / 2))),
                                        8, 1, RL_MAX_K, 2, lambda k: round(2 ** (k / 2)),
                                        clean)}, errors
    wi = peer_search(lambda k: Q.wiener(obs, K, 2 ** (k / 2)), -12, WIENER_K[0], WIENER_K[1], 4,
                     lambda k: 2 ** (k / 2), clean)
    t0 = time.perf_counter()
    uw = {"psnr": psnr(Q.unsupervised_wiener(obs, K, case_seed(case)), clean),
          "time": time.perf_counter() - t0}
    return task, {"Wiener": wi, "UWiener": uw}, errors


def read_png16(path):
    """A 16-bit PNG as write_png16 writes it (gray or RGB, filter 0 on every row) as floats
    0..1; PIL would cut 16-bit RGB to 8 bits."""
    with open(path, "rb") as f:
        data = f.read()
    at, idat, w, h, c = 8, b"", 0, 0, 1
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, kind_ = struct.unpack(">IIBB", body[:10])
            assert depth == 16 and kind_ in (0, 2), "not a 16-bit gray or RGB PNG"
            c = 3 if kind_ == 2 else 1
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = np.frombuffer(zlib.decompress(idat), dtype=np.uint8).reshape(h, 1 + 2 * c * w)
    assert not raw[:, 0].any(), "a filtered row"
    a = raw[:, 1:].copy().view(">u2").astype(np.float64) / 65535
    return a.reshape((h, w, 3) if c == 3 else (h, w))


def task_cost(case, task):
    picture, degradation = case
    kernel, noise = DEGRADATIONS[degradation]
    c = 3 if picture in ("ihc", "retina", "motorcycle") else 1
    c *= 2 if kernel.startswith("motion") else 1
    c *= 1.5 if noise[0] != G else 1
    return c * {"TV": 1, "TV+range": 1.5, "TGV": 5, "Huber": 1, "Sparse": 1.5, "Prior-auto": 9,
                "auto": 1, "auto-prior": 4, "RL": 3, "Wiener": 1}[task]


# ----------------------------------------------------------------------------------------------
# Kernel check: each file kernel against kelvo's own of the same name, on a small picture.


def check_kernels(kelvo, workdir):
    """Restores one small noisy picture with each K:<name> and with its file at one lambda;
    returns {kernel: largest difference of the two outputs (16-bit steps), or what kelvo
    said}."""
    d = os.path.join(workdir, "kernel-check")
    os.makedirs(d, exist_ok=True)
    inp = os.path.join(d, "in.png")
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:64, 0:64]
    a = 0.3 + 0.4 * ((x // 16 + y // 16) % 2) + rng.normal(0, 0.02, (64, 64))
    write_png16(inp, np.rint(np.clip(a, 0, 1) * 65535).astype(np.uint16))
    said = {}
    for name in KERNELS:
        outs = []
        for karg in ("K:" + name, "K:" + kernel_path(name, workdir)):
            out = os.path.join(d, "out%d.pgm" % len(outs))
            ok, _, err = run_kelvo(kelvo, karg, "300", G, inp, out, [], d)
            if not ok:
                said[name] = Q.last_line(err)
                break
            outs.append(read_pnm(out))
        else:
            said[name] = float(np.max(np.abs(outs[0] - outs[1])) * 65535)
    return said


# ----------------------------------------------------------------------------------------------
# Report.

# The priors at their best lambdas; prior:auto's own best lambda is apart from them.
KELVO_METHODS = ("TV", "TV+range", "TGV", "Huber", "Sparse")
GRID_METHODS = KELVO_METHODS + ("Prior-auto",)
PEERS = ("RL", "Wiener", "UWiener")


def best_peer(r):
    m = r["methods"]
    name = max((p for p in PEERS if m.get(p)), key=lambda p: m[p]["psnr"])
    return name, m[name]["psnr"]


def best_kelvo(r):
    m = r["methods"]
    name = max((v for v in KELVO_METHODS if m.get(v)), key=lambda v: m[v]["psnr"])
    return name, m[name]["psnr"]


def early_stops(r):
    """[(method, iterations, lambda)] of the best runs and the auto run that stopped before
    iteration EARLY."""
    out = []
    for v in GRID_METHODS + tuple(AUTOS):
        x = r["methods"].get(v)
        if x and x.get("iterations") is not None and x["iterations"] < EARLY:
            out.append((v, x["iterations"], x["lambda"]))
    return out


def kelvo_cell(x):
    if x is None:
        return "n/a"
    return "%.2f (%.4g%s, %s)" % (x["psnr"], x["lambda"], ", " + x["where"] if x["where"] else "",
                                  "?" if x["iterations"] is None else x["iterations"])


def summary_counts(rs):
    n = len(rs)
    autos = [r for r in rs if r["methods"].get("auto")]
    within = sum(r["methods"]["TV"]["psnr"] - r["methods"]["auto"]["psnr"] <= 0.75 for r in autos)
    auto_beats = sum(r["methods"]["auto"]["psnr"] > best_peer(r)[1] for r in autos)
    tv_beats = sum(r["methods"]["TV"]["psnr"] > best_peer(r)[1] for r in rs)
    any_beats = sum(best_kelvo(r)[1] > best_peer(r)[1] for r in rs)
    return n, len(autos), within, auto_beats, tv_beats, any_beats


def print_report(results, args, elapsed, kelvo, kernel_check, out):
    w = out.write
    w("kelvo scientific pictures benchmark, %s; %s (uname -m), nproc %d, %s; %d cases, %d jobs, "
      "%.0f s wall (%.1f min); kelvo %s; Python %s, numpy %s, SciPy %s, scikit-image %s\n\n"
      % (time.strftime("%Y-%m-%d %H:%M"), platform.machine(), os.cpu_count() or 0,
         Q.cpu_name(), len(results), args.jobs, elapsed, elapsed / 60, kelvo,
         platform.python_version(), np.__version__, scipy.__version__, skimage.__version__))
    w("Kernel files against kelvo's own kernels of the same name (largest difference of two "
      "restorations, 16-bit steps): %s\n\n"
      % ", ".join("%s %s" % (k, "%.0f" % v if isinstance(v, float) else "n/a (\"%s\")" % v)
                  for k, v in kernel_check.items()))
    w("## Cases\n\n")
    w("Each kelvo method at its best lambda: PSNR dB (lambda, iterations); `edge`: the best at "
      "a bound of kelvo's lambda range, `flat`: a neighbour scores the same. Best peer: the "
      "best of Richardson-Lucy (iterations), Wiener (balance) and unsupervised Wiener. auto / "
      "best: `lambda:auto`'s lambda over TV's best. Early: runs (best or auto) that stopped "
      "before iteration %d.\n\n" % EARLY)
    w("| case | size | input dB | best peer | TV | TV+range | TGV | Huber | Sparse | Prior-auto "
      "| best kelvo - peer | auto dB (iter) | auto loss | auto lambda | auto / best "
      "| auto-prior dB (iter) | its prior | its loss | early |\n")
    w("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|\n")
    for r in results:
        m = r["methods"]
        pn, pp = best_peer(r)
        param = ""
        if pn == "RL":
            param = " %d" % m["RL"]["param"]
        elif pn == "Wiener":
            param = " %.3g" % m["Wiener"]["param"]
        where = m[pn].get("where")
        kn, kp = best_kelvo(r)
        a = m.get("auto")
        ap = m.get("auto-prior")
        early = early_stops(r)
        row = [r["id"], r["size"], "%.2f" % r["input_psnr"],
               "%s%s%s %.2f" % (pn, param, " " + where if where else "", pp),
               kelvo_cell(m.get("TV")), kelvo_cell(m.get("TV+range")), kelvo_cell(m.get("TGV")),
               kelvo_cell(m.get("Huber")), kelvo_cell(m.get("Sparse")),
               kelvo_cell(m.get("Prior-auto")),
               "%+.2f (%s)" % (kp - pp, kn),
               "n/a" if a is None else "%.2f (%s)" % (a["psnr"], a["iterations"]),
               "n/a" if a is None else "%.2f" % (m["TV"]["psnr"] - a["psnr"]),
               "n/a" if a is None or a["lambda"] is None
               else "%.4g%s" % (a["lambda"], " (sigma unknown)" if a["sigma"] is None else ""),
               "n/a" if a is None or a["lambda"] is None
               else "%.2f" % (a["lambda"] / m["TV"]["lambda"]),
               "n/a" if ap is None else "%.2f (%s)" % (ap["psnr"], ap["iterations"]),
               "n/a" if ap is None else ap["prior"] or "?",
               "n/a" if ap is None or not m.get("Prior-auto")
               else "%.2f" % (m["Prior-auto"]["psnr"] - ap["psnr"]),
               ", ".join("%s %d" % (v, n) for v, n, _ in early) or ""]
        w("| " + " | ".join(row) + " |\n")
    w("\n")

    w("## Summary\n\n")
    groups = [("scikit-image pictures", [r for r in results if not r["synthetic"]]),
              ("synthetic pictures", [r for r in results if r["synthetic"]]),
              ("all", results)]
    w("| pictures | cases | auto within 0.75 dB of TV's best | auto beats best peer "
      "| TV at best lambda beats best peer | best of TV / TV+range / TGV / Huber / Sparse beats best peer |\n")
    w("|---|---:|---:|---:|---:|---:|\n")
    for label, rs in groups:
        if not rs:
            continue
        n, na, within, auto_beats, tv_beats, any_beats = summary_counts(rs)
        w("| %s | %d | %d/%d | %d/%d | %d/%d | %d/%d |\n"
          % (label, n, within, na, auto_beats, na, tv_beats, n, any_beats, n))
    w("\n")

    w("prior:auto (`auto-prior`: `prior:auto lambda:auto`; `Prior-auto`: `prior:auto` at its "
      "best lambda):\n\n")
    w("| pictures | cases | auto-prior beats best peer | auto-prior within 0.75 dB of Prior-auto's "
      "best (worst loss) | Prior-auto at best lambda beats best peer | best of the priors beats "
      "best peer | auto-prior - auto, median dB (worst) | time auto-prior / auto, median (max) "
      "| priors chosen |\n")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---|\n")
    for label, rs in groups:
        both = [r for r in rs if r["methods"].get("auto-prior") and r["methods"].get("auto")]
        if not both:
            continue
        m = lambda r, v: r["methods"][v]
        loss = [m(r, "Prior-auto")["psnr"] - m(r, "auto-prior")["psnr"] for r in both
                if r["methods"].get("Prior-auto")]
        gain = [m(r, "auto-prior")["psnr"] - m(r, "auto")["psnr"] for r in both]
        ratio = [m(r, "auto-prior")["time"] / m(r, "auto")["time"] for r in both]
        chosen = {}
        for r in both:
            name = (m(r, "auto-prior")["prior"] or "?").split(":")[0]
            chosen[name] = chosen.get(name, 0) + 1
        w("| %s | %d | %d/%d | %d/%d (%.2f) | %d/%d | %d/%d | %+.2f (%+.2f) | %.2f (%.2f) | %s |\n"
          % (label, len(rs),
             sum(m(r, "auto-prior")["psnr"] > best_peer(r)[1] for r in both), len(both),
             sum(x <= 0.75 for x in loss), len(loss), max(loss) if loss else math.nan,
             sum(m(r, "Prior-auto")["psnr"] > best_peer(r)[1] for r in rs
                 if r["methods"].get("Prior-auto")), len(rs),
             sum(best_kelvo(r)[1] > best_peer(r)[1] for r in rs), len(rs),
             statistics.median(gain), min(gain), statistics.median(ratio), max(ratio),
             ", ".join("%s %d" % kv for kv in sorted(chosen.items()))))
    w("\n")

    w("Iterations per prior, over every grid run and the auto runs (the stopping rule: no run "
      "may stop before its estimate has moved):\n\n")
    w("| method | runs | fewest | median | most | before iteration %d | at the %d limit |\n"
      % (EARLY, Q.ITERATION_LIMIT))
    w("|---|---:|---:|---:|---:|---:|---:|\n")
    for v in GRID_METHODS + tuple(AUTOS):
        its = [g[2] for r in results if r["methods"].get(v)
               for g in (r["methods"][v]["grid"] if v in VARIANTS else
                         [[None, None, r["methods"][v]["iterations"]]]) if g[2] is not None]
        if its:
            w("| %s | %d | %d | %.0f | %d | %d | %d |\n"
              % (v, len(its), min(its), statistics.median(its), max(its),
                 sum(i < EARLY for i in its), sum(i == Q.ITERATION_LIMIT for i in its)))
    w("\n")

    w("Per degradation (all pictures):\n\n")
    w("| degradation | cases | median auto loss dB | worst auto loss dB | auto / best lambda "
      "| auto beats peer | TV beats peer | best kelvo beats peer | best peer (count) |\n")
    w("|---|---:|---:|---:|---|---:|---:|---:|---|\n")
    for d in DEGRADATIONS:
        rs = [r for r in results if r["degradation"] == d]
        if not rs:
            continue
        n, na, within, auto_beats, tv_beats, any_beats = summary_counts(rs)
        losses = [r["methods"]["TV"]["psnr"] - r["methods"]["auto"]["psnr"]
                  for r in rs if r["methods"].get("auto")]
        ratios = [r["methods"]["auto"]["lambda"] / r["methods"]["TV"]["lambda"] for r in rs
                  if r["methods"].get("auto") and r["methods"]["auto"]["lambda"]]
        peers = {}
        for r in rs:
            peers[best_peer(r)[0]] = peers.get(best_peer(r)[0], 0) + 1
        w("| %s | %d | %s | %s | %s | %d/%d | %d/%d | %d/%d | %s |\n"
          % (d, n, "%.2f" % statistics.median(losses) if losses else "n/a",
             "%.2f" % max(losses) if losses else "n/a",
             "%.2f to %.2f" % (min(ratios), max(ratios)) if ratios else "n/a",
             auto_beats, na, tv_beats, n, any_beats, n,
             ", ".join("%s %d" % kv for kv in sorted(peers.items()))))
    w("\n")

    far = sorted((r for r in results if r["methods"].get("auto")
                  and r["methods"]["TV"]["psnr"] - r["methods"]["auto"]["psnr"] > 0.75),
                 key=lambda r: r["methods"]["auto"]["psnr"] - r["methods"]["TV"]["psnr"])
    w("`lambda:auto` more than 0.75 dB below TV's best lambda (%d): %s\n\n"
      % (len(far), "; ".join("%s %.2f dB (auto %.4g / best %.4g = %.2f)"
                             % (r["id"], r["methods"]["TV"]["psnr"] - r["methods"]["auto"]["psnr"],
                                r["methods"]["auto"]["lambda"] or math.nan,
                                r["methods"]["TV"]["lambda"],
                                (r["methods"]["auto"]["lambda"] or math.nan)
                                / r["methods"]["TV"]["lambda"]) for r in far) or "none"))
    lost = sorted((r for r in results if best_kelvo(r)[1] <= best_peer(r)[1]),
                  key=lambda r: best_kelvo(r)[1] - best_peer(r)[1])
    w("Cases where the best of TV / TV+range / TGV / Huber / Sparse does not beat the best peer (%d): %s\n\n"
      % (len(lost), "; ".join("%s %+.2f dB (%s, %s)" % (r["id"], best_kelvo(r)[1] - best_peer(r)[1],
                                                       best_kelvo(r)[0], best_peer(r)[0])
                              for r in lost) or "none"))
    stops = [(r["id"], v, n, lam) for r in results for v, n, lam in early_stops(r)]
    w("Early stops, best and auto runs that stopped before iteration %d (%d): %s\n\n"
      % (EARLY, len(stops), "; ".join("%s %s %d iterations at lambda %s"
                                      % (cid, v, n, "?" if lam is None else "%.4g" % lam)
                                      for cid, v, n, lam in stops) or "none"))
    grid = [(r["id"], v, g) for r in results for v in GRID_METHODS if r["methods"].get(v)
            for g in r["methods"][v]["grid"]]
    early_grid = [t for t in grid if t[2][2] is not None and t[2][2] < EARLY]
    w("Of all %d grid runs, %d stopped before iteration %d" % (len(grid), len(early_grid), EARLY))
    by = {}
    for cid, v, g in early_grid:
        by.setdefault(v, []).append(cid)
    w("%s.\n\n" % ("".join("; %s: %d (%s)" % (v, len(c), ", ".join(sorted(set(c))))
                           for v, c in by.items()) if by else ""))
    limit = [(r["id"], v) for r in results for v in GRID_METHODS + tuple(AUTOS)
             if r["methods"].get(v) and r["methods"][v].get("iterations") == Q.ITERATION_LIMIT]
    w("Best or auto runs that reached the %d-iteration limit (%d): %s\n\n"
      % (Q.ITERATION_LIMIT, len(limit), ", ".join("%s %s" % t for t in limit) or "none"))
    notes = ["%s: %s" % (r["id"], e) for r in results for e in r["errors"]]
    if notes:
        w("Notes:\n\n" + "".join("- %s\n" % n for n in notes) + "\n")
    w("Pictures:\n\n" + "".join("- `%s`: %s\n" % (p, PICTURES[p][1])
                                for p in dict.fromkeys(r["picture"] for r in results)) + "\n")


# ----------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kelvo", default=os.path.join(ROOT, "build", "release", "kelvo"),
                    help="the kelvo binary (default: build/release/kelvo)")
    ap.add_argument("--quick", action="store_true",
                    help="the quick subset (%d gray cases)" % len(QUICK))
    ap.add_argument("--case", action="append", default=[], metavar="PATTERN",
                    help="only the cases whose names match this shell pattern, such as 'cell-*' "
                    "or '*-airy2-p100' (repeatable; --list shows the names)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help="tasks of cases run in parallel (default: half the cores)")
    ap.add_argument("--workdir", help="scratch directory (default: a new one under $TMPDIR, "
                    "removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--json", help="also write every figure to this JSON file")
    ap.add_argument("--list", action="store_true", help="list the cases and stop")
    args = ap.parse_args()

    cases = QUICK if args.quick else CASES
    if args.case:
        cases = [c for c in CASES if any(fnmatch.fnmatchcase(case_id(c), s) for s in args.case)]
    if args.list:
        for c in cases:
            print(case_id(c))
        return 0
    if not cases:
        sys.exit("No case matches %s; --list shows the names." % " ".join(args.case))
    kelvo = os.path.abspath(args.kelvo)
    if not os.access(kelvo, os.X_OK):
        sys.exit("No kelvo binary at %s; build it first (see README.md) or pass --kelvo." % kelvo)
    if args.workdir:
        workdir = os.path.abspath(args.workdir)
        os.makedirs(workdir, exist_ok=True)
    else:
        workdir = tempfile.mkdtemp(prefix="kelvo-scientific-")
    if os.path.commonpath([workdir, ROOT]) == ROOT:
        sys.exit("The scratch directory must lie outside the repository: %s" % workdir)

    start = time.time()
    sys.stderr.write("%d cases, %d jobs, kelvo %s, scratch %s\n"
                     % (len(cases), args.jobs, kelvo, workdir))
    try:
        for name in KERNELS:
            write_kernel(name, workdir)
        kernel_check = check_kernels(kelvo, workdir)
        results = {c: prepare_case(c, workdir) for c in cases}
        work = sorted(((c, p) for c in cases for p in TASKS), key=lambda t: -task_cost(*t))
        done = 0
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_task, c, p, kelvo, workdir): (c, p) for c, p in work}
            for f in concurrent.futures.as_completed(futures):
                c, p = futures[f]
                task, figures, errors = f.result()
                r = results[c]
                r["methods"].update(figures)
                r["errors"] += ["%s: %s" % (task, e) for e in errors]
                done += 1
                said = ", ".join("%s %s" % (k, "n/a" if v is None else "%.2f dB" % v["psnr"])
                                 for k, v in figures.items())
                sys.stderr.write("[%3d/%d %6.0f s] %-24s %s\n"
                                 % (done, len(work), time.time() - start, r["id"], said))
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.time() - start
    ordered = [results[c] for c in cases]
    print_report(ordered, args, elapsed, kelvo, kernel_check, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"elapsed": elapsed, "jobs": args.jobs, "kernel_check": kernel_check,
                       "results": ordered}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
