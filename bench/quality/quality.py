#!/usr/bin/python3
"""Quality benchmark for kelvo.

Blurs and corrupts public-domain photographs shipped with scikit-image, restores them with kelvo
over a fine lambda grid (ratio 2^(1/4)), with `lambda:auto`, and with scikit-image's
Richardson-Lucy and Wiener filters at their best parameters, and prints the PSNR of each against
the clean picture, one table row per case, then a summary per noise model.

With --borders it runs the border cases instead: pictures blurred at a larger size and then
cropped, so that the blur at the borders holds scene content from outside the frame, restored
with mirrored borders and with `boundary:free`, PSNR of the whole picture, of its interior and of
its frame, and the time per iteration of each.

With --priors it runs the point-source and smooth cases instead (star fields, the Hubble deep
field, a cell, a retina, a smooth synthetic picture, with little noise): the best PSNR of plain
TV, TV with a box constraint (`range:`), TGV (`prior:tgv`) and TGV with the box, each at its
own best lambda, beside Richardson-Lucy and Wiener at their best parameters; TGV columns read
n/a when the binary does not take `prior:tgv`.

Runs with Debian's python3 (numpy, SciPy, scikit-image, PIL; scripts/bench-deps.sh installs
them). Builds nothing: give it a kelvo binary (default build/release/kelvo).

    bench/quality/run.sh --quick            # 8 cases
    bench/quality/run.sh --full --jobs 8    # every case
    bench/quality/run.sh --borders          # the border cases
    bench/quality/run.sh --priors           # point sources and smooth pictures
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
import subprocess
import sys
import tempfile
import time
import zlib

try:
    import numpy as np
    import scipy
    import scipy.ndimage
    from PIL import Image
    import skimage
    import skimage.color
    import skimage.data
    import skimage.restoration
except ImportError as e:
    sys.exit("%s. Run this with Debian's /usr/bin/python3 (bench/quality/run.sh does); "
             "scripts/bench-deps.sh installs what it needs." % e)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ----------------------------------------------------------------------------------------------
# Pictures: (name, loader) -> clean 8-bit picture, gray (H x W) or colour (H x W x 3).
# Only the scikit-image pictures whose docstrings say public domain or CC0.


def _down2(a):
    """Halves both sides by averaging 2 x 2 blocks (every channel)."""
    a = a.astype(np.float64)
    h, w = a.shape[0] // 2 * 2, a.shape[1] // 2 * 2
    a = a[:h, :w]
    return (a[0::2, 0::2] + a[1::2, 0::2] + a[0::2, 1::2] + a[1::2, 1::2]) / 4


def _to8(a):
    return np.clip(np.rint(a), 0, 255).astype(np.uint8)


def _gray(rgb):
    return skimage.color.rgb2gray(rgb) * 255


def star_field(side=256, count=150, seed=1401):
    """A synthetic star field, gray: `count` stars at uniform sub-pixel positions, peaks spread
    evenly in log from 5 to 255 grey levels (as many faint stars as bright ones in each decade),
    each a Gaussian of 0.7 pixels, nearly a point at this sampling; and a faint diffuse glow of
    two broad elongated Gaussians (up to 10 grey levels) over a black sky, so that most of the
    picture sits at or near zero, where a restoration without a floor rings below black."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    v = np.zeros((side, side))
    for cy, cx, a, sy, sx in ((0.35, 0.6, 10 / 255, 18, 40), (0.7, 0.3, 6 / 255, 30, 22)):
        v += a * np.exp(-((y - cy * side) / sy) ** 2 / 2 - ((x - cx * side) / sx) ** 2 / 2)
    s = 0.7
    for cy, cx, peak in zip(rng.uniform(2, side - 2, count), rng.uniform(2, side - 2, count),
                            10 ** rng.uniform(math.log10(5 / 255), 0, count)):
        y0, x0 = int(cy), int(cx)
        ys, xs = slice(max(y0 - 4, 0), y0 + 5), slice(max(x0 - 4, 0), x0 + 5)
        v[ys, xs] += peak * np.exp(-((y[ys, xs] - cy) ** 2 + (x[ys, xs] - cx) ** 2) / (2 * s * s))
    return _to8(np.clip(v, 0, 1) * 255)


def smooth_gradient(side=256, count=30, seed=1402):
    """A smooth synthetic picture, gray: a linear ramp across both axes, three broad Gaussian
    hills and hollows (30 to 50 pixels) and `count` small smooth bumps and dents (Gaussians of
    3 to 8 pixels, 10 to 40 grey levels high), which the blur flattens; from about 30 to 190
    grey levels. Nothing in it is piecewise constant, which is where total variation
    staircases."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    v = 0.2 + 0.4 * x / side + 0.15 * y / side
    hills = [(0.25, 0.3 * side, 0.35 * side, 0.16 * side), (-0.18, 0.7 * side, 0.65 * side,
             0.2 * side), (0.12, 0.8 * side, 0.2 * side, 0.12 * side)]
    bumps = zip(rng.choice((-1, 1), count) * rng.uniform(10 / 255, 40 / 255, count),
                rng.uniform(0, side, count), rng.uniform(0, side, count),
                rng.uniform(3, 8, count))
    for a, cy, cx, r in hills + list(bumps):
        v += a * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r))
    return _to8(v * 255)


PICTURES = {
    # camera: CC0 (Lav Varshney). 512 x 512 gray, halved to 256 x 256.
    "camera": lambda: _to8(_down2(skimage.data.camera())),
    # chelsea: CC0 (Stefan van der Walt). 300 x 451 colour; 300 x 300 crop on the face, gray.
    "chelsea": lambda: _to8(_gray(skimage.data.chelsea()[:, 60:360])),
    # astronaut: public domain (NASA). 512 x 512 colour, halved to 256 x 256.
    "astronaut": lambda: _to8(_down2(skimage.data.astronaut())),
    # coffee: CC0 (Rachel Michetti). 400 x 600 colour; 320 x 320 crop on the cup.
    "coffee": lambda: skimage.data.coffee()[20:340, 140:460].copy(),
    # rocket: public domain (SpaceX). 427 x 640 colour; 320 x 320 crop on the rocket and towers.
    "rocket": lambda: skimage.data.rocket()[100:420, 160:480].copy(),
    # The point-source and smooth pictures (--priors).
    "stars": star_field,
    # hubble: public domain (NASA), the Hubble eXtreme Deep Field. 872 x 1000 colour JPEG,
    # halved (which also averages away most of its 8 x 8 blocks), gray; 256 x 256 crop with
    # the brightest galaxies and a star with diffraction spikes. Its sky is not black: a median
    # of 13 grey levels, with the grain of the original.
    "hubble": lambda: _to8(_gray(_to8(_down2(skimage.data.hubble_deep_field())))[150:406, 200:456]),
    # cell: CC0, a quantitative phase image of a cell in saline. 660 x 550 gray; 256 x 256
    # crop at full size around the cell, so that it keeps its smooth shading.
    "cell": lambda: skimage.data.cell()[252:508, 294:550].copy(),
    # retina: CC0 (Mikael Haggstrom), a fundus photograph. 1411 x 1411 colour JPEG, halved
    # twice, 256 x 256 colour crop on the fovea, the vessels and the edge of the optic disc.
    "retina": lambda: _to8(_down2(_down2(skimage.data.retina()))[48:304, 48:304]),
    "gradient": smooth_gradient,
}

# Relative cost of a case on each picture (its pixels and channels), to start the dearest first.
PICTURE_COST = {"camera": 1, "chelsea": 1.4, "astronaut": 3, "coffee": 4.7, "rocket": 4.7,
                "stars": 1, "hubble": 1, "cell": 1, "retina": 3, "gradient": 1}

# ----------------------------------------------------------------------------------------------
# Kernels, the same as kelvo's K:disk:<r> and K:gaussian:<s> (src/image/kernels.cpp): a (2R+1)^2 grid,
# weights summed in double and divided by their sum.

HALF_DIAGONAL = 0.7071067811865476


def disk_kernel(r):
    R = math.ceil(r - 0.5)
    if r <= 0.5:
        return np.ones((1, 1))
    K = np.zeros((2 * R + 1, 2 * R + 1))
    offsets = -0.4375 + 0.125 * np.arange(8)
    for y in range(-R, R + 1):
        for x in range(-R, R + 1):
            d2 = x * x + y * y
            if d2 <= (r - HALF_DIAGONAL) ** 2:
                w = 64.0
            elif d2 > (r + HALF_DIAGONAL) ** 2:
                w = 0.0
            else:
                dy, dx = np.meshgrid(y + offsets, x + offsets, indexing="ij")
                w = float(np.count_nonzero(dx * dx + dy * dy <= r * r))
            K[y + R, x + R] = np.float32(w)
    return (K / K.sum()).astype(np.float32).astype(np.float64)


def gaussian_kernel(s):
    R = math.ceil(np.float32(4.0) * np.float32(s))
    y, x = np.mgrid[-R:R + 1, -R:R + 1]
    K = np.exp(-(x * x + y * y) / (2.0 * s * s)).astype(np.float32).astype(np.float64)
    return (K / K.sum()).astype(np.float32).astype(np.float64)


def streak_kernel(length=9, degrees=30, fade=1.0):
    """A straight motion streak of that length through the centre at that angle from the rows,
    drawn by bilinear splatting of 8 samples per pixel of length; not mirror-symmetric, so kelvo
    takes its Fourier path. With fade < 1 the weight falls linearly along the streak, from 1 at
    its lower left end to `fade` at its upper right one (a stroke that slows down), so the kernel
    is not point-symmetric either and shifts the picture. Values are rounded to 6 decimals (as
    written to the kernel file) and the largest value takes up the rounding, so the file sums to
    one exactly."""
    half = (length - 1) / 2
    a = math.radians(degrees)
    R = math.ceil(half)
    K = np.zeros((2 * R + 1, 2 * R + 1))
    n = 8 * length
    for t in np.linspace(-half, half, n):
        x, y = R + t * math.cos(a), R - t * math.sin(a)
        x0, y0 = math.floor(x), math.floor(y)
        fx, fy = x - x0, y - y0
        s = 1.0 if fade == 1.0 else 1.0 - (1.0 - fade) * (t + half) / (2 * half)
        for yy, xx, w in ((y0, x0, (1 - fx) * (1 - fy)), (y0, x0 + 1, fx * (1 - fy)),
                          (y0 + 1, x0, (1 - fx) * fy), (y0 + 1, x0 + 1, fx * fy)):
            if 0 <= yy <= 2 * R and 0 <= xx <= 2 * R:
                K[yy, xx] += s * w
    # Trim empty rows and columns symmetrically, keeping odd sides and the centre.
    while K.shape[0] > 1 and not K[0].any() and not K[-1].any():
        K = K[1:-1]
    while K.shape[1] > 1 and not K[:, 0].any() and not K[:, -1].any():
        K = K[:, 1:-1]
    K = np.round(K / K.sum(), 6)
    i = np.unravel_index(np.argmax(K), K.shape)
    K[i] = round(K[i] + (1.0 - K.sum()), 6)
    return K


def kernel_text(K):
    lines = ["# motion streak, %d x %d, sums to one" % (K.shape[1], K.shape[0])]
    lines += [" ".join("%.6f" % v for v in row) for row in K]
    return "\n".join(lines) + "\n"


KERNELS = {
    "disk:2": lambda: disk_kernel(2.0),
    "disk:3": lambda: disk_kernel(3.0),
    "gaussian:1.5": lambda: gaussian_kernel(1.5),
    # A wider point spread function, as of a telescope or a microscope (--priors).
    "gaussian:2.5": lambda: gaussian_kernel(2.5),
    "streak:9@30": lambda: streak_kernel(9, 30),
    # 15 pixels at 20 degrees, fading to a quarter: 15 x 7 (the border cases).
    "stroke:15@20": lambda: streak_kernel(15, 20, 0.25),
    # 31 x 31, the largest kernel of the border cases' time per iteration.
    "disk:15": lambda: disk_kernel(15.0),
}


def is_file_kernel(kernel):
    """Kernels passed to kelvo as a text file (the others are kelvo's own K:disk and
    K:gaussian)."""
    return not kernel.startswith(("disk:", "gaussian:"))


def kelvo_kernel_arg(kernel, workdir):
    if is_file_kernel(kernel):
        path = os.path.join(workdir, "kernel-" + kernel.replace(":", "-").replace("@", "-") + ".txt")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(kernel_text(KERNELS[kernel]()))
        return "K:" + path
    return "K:" + kernel


# ----------------------------------------------------------------------------------------------
# Noise: (model, parameter). Gaussian and Laplace parameters in grey levels (of 255), Poisson
# the peak: the count that white (1.0) receives.

def noise_label(noise):
    model, p = noise
    return {"gaussian": "gauss %g", "laplace": "laplace %g", "poisson": "poisson %g"}[model] % p


def blur_mirrored(v, K):
    """v (gray or colour, float) convolved with K, borders mirrored (half-sample symmetric, as
    kelvo models them)."""
    if v.ndim == 2:
        return scipy.ndimage.convolve(v, K, mode="reflect")
    return np.stack([scipy.ndimage.convolve(v[..., c], K, mode="reflect")
                     for c in range(v.shape[2])], axis=-1)


def add_noise(b, noise, seed):
    """The blurred picture b (0..1) with the noise added, rounded and clipped to 8 bits."""
    rng = np.random.default_rng(seed)
    model, p = noise
    if model == "gaussian":
        o = b + rng.normal(0.0, p / 255, b.shape)
    elif model == "laplace":
        o = b + rng.laplace(0.0, p / 255, b.shape)
    else:
        o = rng.poisson(p * np.clip(b, 0, None)) / p
    return _to8(o * 255)


def degrade(clean8, K, noise, seed):
    """Blur with mirrored borders, add the noise, round and clip to 8 bits. Returns the
    observation as uint8."""
    return add_noise(blur_mirrored(clean8.astype(np.float64) / 255, K), noise, seed)


def psnr(result, clean8):
    """PSNR in dB on the 0..1 scale over every pixel and channel; the result is taken as the
    8-bit picture it would be written as."""
    r = np.clip(np.rint(np.asarray(result, dtype=np.float64) * 255), 0, 255) / 255
    c = clean8.astype(np.float64) / 255
    mse = np.mean((r - c) ** 2)
    return float("inf") if mse == 0 else 10 * math.log10(1.0 / mse)


def db(mse):
    return float("inf") if mse == 0 else 10 * math.log10(1.0 / mse)


def psnr_parts(result, clean8, frame):
    """PSNR as psnr() does, of the whole picture, of its interior (the picture without a frame
    of that many pixels) and of that frame alone."""
    r = np.clip(np.rint(np.asarray(result, dtype=np.float64) * 255), 0, 255) / 255
    e = (r - clean8.astype(np.float64) / 255) ** 2
    if e.ndim == 3:
        e = e.mean(axis=2)
    inner = np.zeros(e.shape, dtype=bool)
    inner[frame:-frame, frame:-frame] = True
    return db(e.mean()), db(e[inner].mean()), db(e[~inner].mean())


def read_png(path):
    return np.asarray(Image.open(path))


def write_png(path, a):
    Image.fromarray(a).save(path)


# ----------------------------------------------------------------------------------------------
# Cases: (picture, kernel, noise). Every noise model on both paths (DCT: disks and the Gaussian;
# Fourier: the streak), gray (camera, chelsea) and colour (astronaut, coffee, rocket).

G, L, P = "gaussian", "laplace", "poisson"
D2, D3, G15, M9 = "disk:2", "disk:3", "gaussian:1.5", "streak:9@30"

FULL = [
    ("camera", D3, (G, 1)), ("astronaut", M9, (G, 1)), ("coffee", G15, (G, 1)),
    ("rocket", D3, (G, 1)),
    ("camera", M9, (G, 2)), ("chelsea", D2, (G, 2)), ("astronaut", D3, (G, 2)),
    ("rocket", G15, (G, 2)),
    ("camera", G15, (G, 5)), ("chelsea", M9, (G, 5)), ("coffee", D3, (G, 5)),
    ("rocket", D2, (G, 5)),
    ("camera", D2, (G, 10)), ("astronaut", G15, (G, 10)), ("coffee", M9, (G, 10)),
    ("chelsea", D3, (G, 10)),
    ("chelsea", G15, (G, 20)), ("rocket", M9, (G, 20)), ("astronaut", D2, (G, 20)),
    ("camera", D3, (G, 20)),
    ("camera", D3, (L, 3)), ("astronaut", M9, (L, 3)), ("chelsea", G15, (L, 3)),
    ("coffee", D2, (L, 3)), ("rocket", D3, (L, 3)), ("chelsea", M9, (L, 3)),
    ("camera", M9, (L, 8)), ("coffee", G15, (L, 8)), ("rocket", D2, (L, 8)),
    ("chelsea", D3, (L, 8)), ("astronaut", D2, (L, 8)), ("rocket", M9, (L, 8)),
    ("camera", D2, (P, 30)), ("coffee", M9, (P, 30)), ("astronaut", D3, (P, 30)),
    ("chelsea", M9, (P, 30)),
    ("chelsea", D2, (P, 100)), ("astronaut", G15, (P, 100)), ("rocket", M9, (P, 100)),
    ("camera", M9, (P, 300)), ("coffee", D3, (P, 300)), ("chelsea", G15, (P, 300)),
    ("rocket", D3, (P, 1000)), ("camera", G15, (P, 1000)), ("astronaut", M9, (P, 1000)),
    ("coffee", D2, (P, 1000)),
]

# A subset of the full set: each noise model on both paths, gray and colour, small pictures.
QUICK = [
    ("camera", M9, (G, 2)), ("astronaut", G15, (G, 10)), ("camera", D3, (G, 20)),
    ("camera", D3, (L, 3)), ("astronaut", M9, (L, 3)),
    ("camera", D2, (P, 30)), ("camera", M9, (P, 300)), ("astronaut", M9, (P, 1000)),
]
assert all(c in FULL for c in QUICK)


def case_id(case):
    picture, kernel, noise = case
    return "%s-%s-%s%g" % (picture, kernel.replace(":", "").replace("@", "a").replace(".", "p"),
                           noise[0][0], noise[1])


def case_seed(case):
    return zlib.crc32(case_id(case).encode())


# ----------------------------------------------------------------------------------------------
# Searches over a log lattice: value(k) = base^k for integers k in [kmin, kmax].


def lattice_search(evaluate, k0, kmin, kmax, coarse):
    """Maximises evaluate(k) over the integers in [kmin, kmax], assuming one peak: walks from k0
    in steps of `coarse` (clamped to the bounds) upwards while the score rises, else downwards,
    then evaluates the points at half the step on both sides of the best, down to step 1, and
    finally the neighbours k - 1 and k + 1 of the best until the best has both or sits at a
    bound. Returns {k: score} of every point evaluated."""
    scores = {}

    def score(k):
        if k not in scores:
            scores[k] = evaluate(k)
        return scores[k]

    k0 = min(max(k0, kmin), kmax)
    score(k0)
    for direction in (+1, -1):
        k = k0
        while True:
            nxt = min(max(k + direction * coarse, kmin), kmax)
            if nxt == k or score(nxt) <= score(k):
                break
            k = nxt
        if k != k0:
            break
    step = coarse // 2
    while step >= 1:
        b = best_of(scores)
        for k in (b - step, b + step):
            if kmin <= k <= kmax:
                score(k)
        step //= 2
    while True:
        b = best_of(scores)
        todo = [k for k in (b - 1, b + 1) if kmin <= k <= kmax and k not in scores]
        if not todo:
            return scores
        for k in todo:
            score(k)


def best_of(scores):
    """The point of the highest score; of equal scores, the lowest point."""
    return max(scores, key=lambda k: (scores[k], -k))


def where_best(scores, kmin, kmax):
    """Empty when the best point is interior (both neighbours lower), else "edge" (at a bound of
    the lattice) or "flat" (a neighbour scores the same)."""
    b = best_of(scores)
    if b <= kmin or b >= kmax:
        return "edge"
    if scores.get(b - 1, math.inf) < scores[b] and scores.get(b + 1, math.inf) < scores[b]:
        return ""
    return "flat"


# ----------------------------------------------------------------------------------------------
# kelvo runs.

# VeskLambdaRange (include/kelvo/vesk.h): kelvo refuses lambdas outside these.
LAMBDA_RANGE = {G: (0.5, 1e5), L: (1.5, 1e6), P: (1.0, 1e6)}
LAMBDA_STEPS = 4  # lattice points per octave: ratio 2^(1/4)


def lam_of(k):
    return 2.0 ** (k / LAMBDA_STEPS)


def lambda_text(lam):
    return "%.6g" % lam


def lambda_guess(noise):
    """Where the search starts: Gaussian about 0.1 / sigma^2, Laplace 0.3 / scale, Poisson
    0.1 x peak (0..1 scale), rough fits to earlier runs; the search walks on from there."""
    model, p = noise
    if model == G:
        return 0.1 / (p / 255) ** 2
    if model == L:
        return 0.3 / (p / 255)
    return 0.1 * p


AUTO_LINE = re.compile(r"lambda\s+([0-9.eE+-]+)\s+\(noise sigma\s+([0-9.eE+-]+)/255\)")
CONVERGED_LINE = re.compile(r"Converged in (\d+) iterations")
ITERATION_LIMIT = 140  # kelvo's, KELVO_COMMAND_MAX_ITER in include/kelvo/vesk.h


def iterations(stderr):
    """The iterations kelvo reports having run, the limit when it stopped there."""
    m = CONVERGED_LINE.findall(stderr)
    if m:
        return int(m[-1])
    return ITERATION_LIMIT if "Maximum number of iterations" in stderr else None


# Arguments given to every kelvo run (--kelvo-arg), such as fast:4.
KELVO_ARGS = []
AUTO_ARGS = []  # --auto-arg's: the auto runs' alone


def run_kelvo(kelvo, kernel_arg, lam, model, inp, out, extra=(), cwd=None):
    """Runs kelvo, with the arguments `extra` and --kelvo-arg's before the file names; returns
    (ok, wall seconds, stderr text)."""
    cmd = ([kelvo, kernel_arg, "lambda:" + lam, "noise:" + model] + list(extra) + KELVO_ARGS
           + [inp, out])
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    dt = time.perf_counter() - t0
    return p.returncode == 0 and os.path.exists(out), dt, p.stderr.decode(errors="replace")


def last_line(text):
    parts = [s.strip() for s in re.split(r"[\r\n]+", text) if s.strip()]
    return parts[-1] if parts else ""


class Refused(Exception):
    """kelvo failed on the first run of a method: it does not take that method's arguments."""


def lambda_search(kelvo, karg, noise, obs_path, out, measure, errors, extra=(), cwd=None,
                  label="", refuse=False):
    """The best lambda of kelvo with the arguments `extra` on the lattice, from the first guess
    for that noise. measure(result on 0..1) gives a tuple whose first element is maximised.
    Returns {"lambda", "where", "score", "measured" (the tuple there), "iterations", "grid",
    "grid_runs"}; "measured" and "iterations" are None when no run succeeded. A failed run
    scores -inf and leaves a line in `errors`, prefixed by `label`; with `refuse`, a failure of
    the first run raises Refused instead."""
    model = noise[0]
    lo, hi = LAMBDA_RANGE[model]
    kmin = math.ceil(LAMBDA_STEPS * math.log2(lo) - 1e-9)
    kmax = math.floor(LAMBDA_STEPS * math.log2(hi) + 1e-9)
    runs = {}

    def evaluate(k):
        if os.path.exists(out):
            os.remove(out)
        ok, _, err = run_kelvo(kelvo, karg, lambda_text(lam_of(k)), model, obs_path, out, extra,
                               cwd=cwd)
        if not ok:
            if refuse and not runs:
                raise Refused(last_line(err))
            errors.append("%slambda %s: %s" % (label, lambda_text(lam_of(k)), last_line(err)))
            runs[k] = (None, None)
            return -math.inf
        runs[k] = (measure(read_png(out) / 255), iterations(err))
        os.remove(out)
        return runs[k][0][0]

    k0 = round(LAMBDA_STEPS * math.log2(lambda_guess(noise)))
    k0 = k0 - k0 % LAMBDA_STEPS
    scores = lattice_search(evaluate, k0, kmin, kmax, 2 * LAMBDA_STEPS)
    kb = best_of(scores)
    return {"lambda": lam_of(kb), "where": where_best(scores, kmin, kmax), "score": scores[kb],
            "measured": runs[kb][0], "iterations": runs[kb][1],
            "grid": {lambda_text(lam_of(k)): scores[k] for k in sorted(scores)},
            "grid_runs": len(scores)}


# ----------------------------------------------------------------------------------------------
# Peers from scikit-image, each given the picture with mirrored borders as well, so that their
# periodic (Wiener) or zero (Richardson-Lucy) borders do not count against them.


def per_channel(fn, obs):
    if obs.ndim == 2:
        return fn(obs)
    return np.stack([fn(obs[..., c]) for c in range(obs.shape[2])], axis=-1)


def mirror_extend(a):
    """The picture and its mirror images, 2H x 2W: its periodic extension is the half-sample
    symmetric one, which the Fourier filters then see."""
    h, w = a.shape
    return np.pad(a, ((0, h), (0, w)), mode="symmetric")


def richardson_lucy(obs, K, n):
    m = 2 * max(K.shape) + 8

    def one(a):
        e = np.pad(a, m, mode="symmetric")
        return skimage.restoration.richardson_lucy(e, K, num_iter=n, clip=True)[m:-m, m:-m]
    return per_channel(one, obs)


def wiener(obs, K, balance):
    def one(a):
        h, w = a.shape
        return skimage.restoration.wiener(mirror_extend(a), K, balance, clip=True)[:h, :w]
    return per_channel(one, obs)


def unsupervised_wiener(obs, K, seed):
    def one(a):
        h, w = a.shape
        x, _ = skimage.restoration.unsupervised_wiener(mirror_extend(a), K, clip=True,
                                                       random_state=seed)
        return x[:h, :w]
    return per_channel(one, obs)


RL_MAX_K = 16   # iterations round(2^(k/2)), k from 1: 1 .. 256
WIENER_K = (-40, 8)  # balance 2^(k/2): about 1e-6 .. 16


def best_peers(obs, K, clean8, rl_max_k=RL_MAX_K, wiener_k=WIENER_K):
    """Richardson-Lucy at its best iteration count and Wiener at its best balance, each found
    on its lattice by PSNR against the clean picture: {"rl": ..., "wiener": ...}."""
    t0 = time.perf_counter()
    rl = lattice_search(lambda k: psnr(richardson_lucy(obs, K, round(2 ** (k / 2))), clean8),
                        8, 1, rl_max_k, 2)
    kr = best_of(rl)
    peers = {"rl": {"psnr": rl[kr], "iterations": round(2 ** (kr / 2)),
                    "where": where_best(rl, 1, rl_max_k), "time": time.perf_counter() - t0}}
    t0 = time.perf_counter()
    wi = lattice_search(lambda k: psnr(wiener(obs, K, 2 ** (k / 2)), clean8),
                        -12, wiener_k[0], wiener_k[1], 4)
    kw = best_of(wi)
    peers["wiener"] = {"psnr": wi[kw], "balance": 2 ** (kw / 2),
                       "where": where_best(wi, *wiener_k), "time": time.perf_counter() - t0}
    return peers


# ----------------------------------------------------------------------------------------------
# One case.


def probe_args(kelvo, workdir, trials):
    """Runs kelvo with each set of arguments of `trials` ({name: arguments}) on a small picture,
    so that a binary without an option is told from one that fails on a case. Returns {name:
    None when kelvo took the arguments, else the last line it said}; an unknown option comes
    out as "Unknown ..." or, from an older binary that reads it as a file name, "Unable to open
    file"."""
    d = os.path.join(workdir, "probe")
    os.makedirs(d, exist_ok=True)
    inp, out = os.path.join(d, "in.png"), os.path.join(d, "out.png")
    rng = np.random.default_rng(1)
    write_png(inp, _to8(np.add.outer(np.arange(32.0), np.arange(32.0)) * 4
                        + rng.normal(0, 2, (32, 32))))
    said = {}
    for name, extra in trials.items():
        if os.path.exists(out):
            os.remove(out)
        ok, _, err = run_kelvo(kelvo, "K:disk:1", "100", G, inp, out, extra, cwd=d)
        said[name] = None if ok else last_line(err)
    return said


def run_case(case, kelvo, workdir, peers, uwiener, repeat):
    picture, kernel, noise = case
    cid = case_id(case)
    cdir = os.path.join(workdir, cid)
    os.makedirs(cdir, exist_ok=True)
    clean8 = PICTURES[picture]()
    K = KERNELS[kernel]()
    obs8 = degrade(clean8, K, noise, case_seed(case))
    clean_path = os.path.join(cdir, "clean.png")
    obs_path = os.path.join(cdir, "observed.png")
    write_png(clean_path, clean8)
    write_png(obs_path, obs8)
    obs = obs8.astype(np.float64) / 255
    karg = kelvo_kernel_arg(kernel, workdir)
    model = noise[0]
    r = {"id": cid, "picture": picture, "kernel": kernel, "noise": list(noise),
         "size": "%dx%d%s" % (clean8.shape[1], clean8.shape[0],
                              "" if clean8.ndim == 2 else "x3"),
         "input_psnr": psnr(obs, clean8), "errors": []}

    # kelvo over the lambda lattice.
    s = lambda_search(kelvo, karg, noise, obs_path, os.path.join(cdir, "grid.png"),
                      lambda a: (psnr(a, clean8),), r["errors"])
    r["grid"] = s["grid"]
    r["grid_runs"] = s["grid_runs"]
    r["best_lambda"] = s["lambda"]
    r["best_psnr"] = s["score"]
    r["best_where"] = s["where"]
    r["best_iterations"] = s["iterations"]

    # Timing: the fixed run at the best lambda and the auto run, one after the other.
    out = os.path.join(cdir, "fixed.png")
    fixed_times = []
    for _ in range(repeat):
        ok, dt, _ = run_kelvo(kelvo, karg, lambda_text(s["lambda"]), model, obs_path, out)
        fixed_times.append(dt)
    r["fixed_time"] = min(fixed_times)
    out = os.path.join(cdir, "auto.png")
    auto_times = []
    r["auto"] = None
    for _ in range(repeat):
        if os.path.exists(out):
            os.remove(out)
        ok, dt, err = run_kelvo(kelvo, karg, "auto", model, obs_path, out, AUTO_ARGS)
        if not ok:
            r["auto_error"] = last_line(err)
            break
        auto_times.append(dt)
        m = AUTO_LINE.search(err)
        r["auto"] = {"psnr": psnr(read_png(out) / 255, clean8),
                     "lambda": float(m.group(1)) if m else None,
                     "sigma": float(m.group(2)) if m else None,
                     "iterations": iterations(err)}
    if r["auto"] is not None:
        r["auto"]["time"] = min(auto_times)
        r["auto"]["ratio"] = r["auto"]["time"] / r["fixed_time"]
        r["auto"]["loss"] = r["best_psnr"] - r["auto"]["psnr"]

    if peers:
        r.update(best_peers(obs, K, clean8))
        if uwiener:
            t0 = time.perf_counter()
            r["uwiener"] = {"psnr": psnr(unsupervised_wiener(obs, K, case_seed(case)), clean8),
                            "time": time.perf_counter() - t0}
    return r


def case_cost(case):
    picture, kernel, noise = case
    return (PICTURE_COST[picture] * (2 if kernel.startswith("streak") else 1)
            * (2 if noise[0] != G else 1))


# ----------------------------------------------------------------------------------------------
# Border cases: each picture blurred at its full size, then cropped to its centre, so that the
# blur at the crop's borders mixed in scene content from outside the frame, as a camera sees it.
# kelvo restores the crop with mirrored borders (its default) and with `boundary:free` (the
# picture taken as the visible part of a larger unknown one).

BORDER_MARGIN = 32  # pixels cut from each side after the blur, more than any kernel's half side
FRAME = 16          # the frame whose PSNR is taken apart from the interior's
M15 = "stroke:15@20"
MOTION = (M15, M9)
BORDER_NOISE = (G, 2)
BORDER_PICTURES = ("camera", "chelsea", "astronaut", "coffee", "rocket")
BORDER_KERNELS = (D3, G15, M15, M9)
BORDERS = [(p, k, BORDER_NOISE) for p in BORDER_PICTURES for k in BORDER_KERNELS]
# Time per iteration with the largest kernel of the goal, 31 x 31, at one lambda.
LARGE_KERNEL = "disk:15"
LARGE_LAMBDA = 1218.0
# The boundary arguments tried; mirror is kelvo's default, passed only when the binary takes it.
BOUNDARY_ARGS = {"mirror": ["boundary:mirror"], "free": ["boundary:free"]}


def border_case_id(case):
    return "crop-" + case_id(case)


def border_cost(case):
    picture, kernel, noise = case
    return PICTURE_COST[picture] * (2 if is_file_kernel(kernel) else 1)


def border_observation(case):
    """(clean crop, observed crop), both uint8: the picture blurred with mirrored borders at its
    full size, cropped by BORDER_MARGIN on every side, then given the noise."""
    picture, kernel, noise = case
    big = PICTURES[picture]()
    m = BORDER_MARGIN
    b = blur_mirrored(big.astype(np.float64) / 255, KERNELS[kernel]())[m:-m, m:-m]
    seed = zlib.crc32(border_case_id(case).encode())
    return big[m:-m, m:-m].copy(), add_noise(b, noise, seed)


def border_reference(case, clean8):
    """The reference observation: the clean crop blurred with mirrored borders of its own, as
    kelvo's mirror model has it, with the same noise. Restored with mirror, its interior - frame
    is what the picture's content costs the frame when nothing came from outside (on the DCT
    path exactly; on the Fourier path it also holds that path's own border error)."""
    picture, kernel, noise = case
    b = blur_mirrored(clean8.astype(np.float64) / 255, KERNELS[kernel]())
    return add_noise(b, noise, zlib.crc32(border_case_id(case).encode()))


def probe_boundaries(kelvo, workdir):
    """Runs kelvo with each boundary argument on a small picture. Returns {method: arguments to
    pass, or None when the binary refuses them} and {method: what kelvo said}. A binary that
    refuses `boundary:mirror` has no other border and gets no argument for it."""
    said = {m: t for m, t in probe_args(kelvo, workdir, BOUNDARY_ARGS).items() if t is not None}
    modes = {m: extra if m not in said else [] if m == "mirror" else None
             for m, extra in BOUNDARY_ARGS.items()}
    return modes, said


def border_search(kelvo, karg, extra, obs_path, clean8, cdir, name, errors):
    """The best lambda of one method on the lattice, by the PSNR of the whole picture, and the
    PSNRs there. Raises Refused when the first run fails."""
    s = lambda_search(kelvo, karg, BORDER_NOISE, obs_path, os.path.join(cdir, name + ".png"),
                      lambda a: psnr_parts(a, clean8, FRAME), errors, extra, cdir, name + ", ",
                      refuse=True)
    whole, interior, frame = s["measured"]
    return {"lambda": s["lambda"], "where": s["where"], "whole": whole, "interior": interior,
            "frame": frame, "iterations": s["iterations"], "grid_runs": s["grid_runs"],
            "grid": s["grid"]}


def run_border_case(case, kelvo, workdir, modes, reference):
    picture, kernel, noise = case
    cid = border_case_id(case)
    cdir = os.path.join(workdir, cid)
    os.makedirs(cdir, exist_ok=True)
    clean8, obs8 = border_observation(case)
    obs_path = os.path.join(cdir, "observed.png")
    write_png(os.path.join(cdir, "clean.png"), clean8)
    write_png(obs_path, obs8)
    whole, interior, frame = psnr_parts(obs8 / 255, clean8, FRAME)
    r = {"id": cid, "picture": picture, "kernel": kernel, "noise": list(noise),
         "size": "%dx%d%s" % (clean8.shape[1], clean8.shape[0], "" if clean8.ndim == 2 else "x3"),
         "input": {"whole": whole, "interior": interior, "frame": frame},
         "observed": obs_path, "errors": [], "methods": {}, "refused": {}}
    karg = kelvo_kernel_arg(kernel, workdir)
    for method, extra in modes.items():
        r["methods"][method] = None
        if extra is None:
            continue
        try:
            r["methods"][method] = border_search(kelvo, karg, extra, obs_path, clean8, cdir,
                                                 method, r["errors"])
        except Refused as e:
            r["refused"][method] = str(e)
    r["reference"] = None
    if reference:
        ref_path = os.path.join(cdir, "observed-reference.png")
        write_png(ref_path, border_reference(case, clean8))
        try:
            r["reference"] = border_search(kelvo, karg, modes["mirror"], ref_path, clean8, cdir,
                                           "reference", r["errors"])
        except Refused as e:
            r["refused"]["reference"] = str(e)
    return r


def time_methods(kelvo, karg, obs_path, cdir, lambdas, modes, repeat):
    """Wall time per iteration of each method at its lambda ({method: lambda}), the methods run
    one after the other, `repeat` times, the fastest run counting. Returns {method: {"time",
    "iterations", "per_iteration"}}; a method whose run fails or reports no iterations is left
    out."""
    best = {}
    for _ in range(repeat):
        for method, lam in lambdas.items():
            out = os.path.join(cdir, "timed-%s.png" % method)
            if os.path.exists(out):
                os.remove(out)
            ok, dt, err = run_kelvo(kelvo, karg, lambda_text(lam), G, obs_path, out,
                                    modes[method], cwd=cdir)
            n = iterations(err)
            if ok and n and (method not in best or dt < best[method]["time"]):
                best[method] = {"time": dt, "iterations": n, "per_iteration": dt / n}
    return best


def time_border_cases(results, kelvo, workdir, modes, repeat):
    """Times, one run at a time, each method of each case at its best lambda, and each method
    with the 31 x 31 kernel on every picture of the cases. Returns the latter's rows."""
    for r in results:
        lambdas = {m: v["lambda"] for m, v in r["methods"].items() if v is not None}
        karg = kelvo_kernel_arg(r["kernel"], workdir)
        t = time_methods(kelvo, karg, r["observed"], os.path.dirname(r["observed"]), lambdas,
                         modes, repeat)
        for m, v in t.items():
            r["methods"][m]["timing"] = v
    large = []
    for picture in dict.fromkeys(r["picture"] for r in results):
        case = (picture, LARGE_KERNEL, BORDER_NOISE)
        cdir = os.path.join(workdir, border_case_id(case))
        os.makedirs(cdir, exist_ok=True)
        clean8, obs8 = border_observation(case)
        obs_path = os.path.join(cdir, "observed.png")
        write_png(obs_path, obs8)
        lambdas = {m: LARGE_LAMBDA for m, extra in modes.items() if extra is not None}
        t = time_methods(kelvo, kelvo_kernel_arg(LARGE_KERNEL, workdir), obs_path, cdir,
                         lambdas, modes, repeat)
        large.append({"picture": picture, "kernel": LARGE_KERNEL, "lambda": LARGE_LAMBDA,
                      "size": "%dx%d%s" % (clean8.shape[1], clean8.shape[0],
                                           "" if clean8.ndim == 2 else "x3"),
                      "methods": {m: t.get(m) for m in modes}})
    return large


# ----------------------------------------------------------------------------------------------
# Point sources and smooth pictures (--priors): where plain total variation is weakest against
# the peers, each kelvo variant at its own best lambda. Point sources on a dark sky want a floor
# (Richardson-Lucy keeps every pixel non-negative); smooth shading with little noise wants a
# prior that does not staircase.

G25 = "gaussian:2.5"
POINT_PICTURES = ("stars", "hubble")
PRIORS = [
    ("stars", G15, (G, 1)), ("stars", G25, (G, 0.5)), ("stars", D2, (G, 2)),
    ("stars", G15, (P, 10000)),
    ("hubble", G15, (G, 1)), ("hubble", D3, (G, 0.5)), ("hubble", G25, (P, 10000)),
    ("cell", G15, (G, 1)), ("cell", D3, (G, 0.5)),
    ("retina", D2, (G, 1)), ("retina", G15, (P, 10000)),
    ("gradient", G15, (G, 1)), ("gradient", D3, (G, 2)), ("gradient", G25, (G, 0.5)),
]

# The box of each family. Point sources: only the floor, as for a photograph whose stars may
# saturate; it was also measured with range:0,1 (bench/README.md).
BOX = {"points": ["range:0,inf"], "smooth": ["range:0,1"]}
PRIOR_VARIANTS = ("TV", "TV+box", "TGV", "TGV+box")


def family_of(picture):
    return "points" if picture in POINT_PICTURES else "smooth"


def variant_args(variant, family):
    return ((["prior:tgv"] if variant.startswith("TGV") else [])
            + (BOX[family] if variant.endswith("+box") else []))


def probe_priors(kelvo, workdir):
    """Which variants the binary takes: {variant: None, or what kelvo said to the arguments of
    one (the first family's when they differ)}. TV is plain kelvo and always runs."""
    trials = {"%s %s" % (v, f): variant_args(v, f) for v in PRIOR_VARIANTS[1:] for f in BOX}
    said = probe_args(kelvo, workdir, trials)
    return {v: next((said["%s %s" % (v, f)] for f in BOX if said["%s %s" % (v, f)]), None)
            for v in PRIOR_VARIANTS[1:]}


def priors_observation(case):
    picture, kernel, noise = case
    clean8 = PICTURES[picture]()
    K = KERNELS[kernel]()
    return clean8, K, degrade(clean8, K, noise, case_seed(case))


def run_priors_part(case, part, kelvo, workdir):
    """One part of a case: a kelvo variant's lambda search, or the peers ("peers"). The parts of
    a case run apart, in parallel, each in its own directory."""
    cid = case_id(case)
    cdir = os.path.join(workdir, cid, part.replace("+", "-"))
    os.makedirs(cdir, exist_ok=True)
    clean8, K, obs8 = priors_observation(case)
    if part == "peers":
        return best_peers(obs8.astype(np.float64) / 255, K, clean8, PRIORS_RL_MAX_K,
                          PRIORS_WIENER_K), []
    obs_path = os.path.join(cdir, "observed.png")
    write_png(obs_path, obs8)
    errors = []
    try:
        v = lambda_search(kelvo, kelvo_kernel_arg(case[1], workdir), case[2], obs_path,
                          os.path.join(cdir, "grid.png"), lambda a: (psnr(a, clean8),), errors,
                          variant_args(part, family_of(case[0])), cdir, part + ", ",
                          refuse=True)
    except Refused as e:
        return None, ["%s: %s n/a, kelvo said \"%s\"" % (cid, part, e)]
    return v, ["%s: %s" % (cid, e) for e in errors]


# With little noise Richardson-Lucy goes on gaining well past the 256 iterations of the other
# cases (the Hubble field with Poisson noise is best at 1024): up to 4096 here. On the smoothest
# pictures Wiener wants a balance above the other cases' 16: up to 256.
PRIORS_RL_MAX_K = 24
PRIORS_WIENER_K = (WIENER_K[0], 16)


def priors_cost(case, part):
    picture, kernel, noise = case
    c = PICTURE_COST[picture] * (2 if noise[0] != G else 1)
    return c * (3 if part == "peers" else 2 if part.endswith("+box") else 1)


# ----------------------------------------------------------------------------------------------
# Report.


def fmt(v, form="%.2f", none="n/a"):
    return none if v is None else form % v


def print_report(results, args, out):
    w = out.write
    w("## Cases\n\n")
    w("| picture | size | kernel | noise | input dB | best lambda | best dB | iter | auto lambda "
      "| auto dB | iter | loss dB | time auto/fixed | RL dB (iter) | Wiener dB (balance) |%s\n"
      % (" UWiener dB |" if args.uwiener else ""))
    w("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|%s\n"
      % ("---:|" if args.uwiener else ""))
    for r in results:
        a = r["auto"]
        best_l = "%.4g" % r["best_lambda"] + (" (%s)" % r["best_where"] if r["best_where"] else "")
        rl = r.get("rl")
        wi = r.get("wiener")
        uw = r.get("uwiener")
        row = [r["picture"], r["size"], r["kernel"], noise_label(r["noise"]),
               "%.2f" % r["input_psnr"], best_l, "%.2f" % r["best_psnr"],
               fmt(r["best_iterations"], "%d", "?"),
               fmt(a and a["lambda"], "%.4g"), fmt(a and a["psnr"]),
               fmt(a and a["iterations"], "%d", "n/a" if a is None else "?"),
               fmt(a and a["loss"]),
               fmt(a and a["ratio"], "%.2f"),
               "n/a" if rl is None else "%.2f (%d%s)" % (rl["psnr"], rl["iterations"],
                                                        ", " + rl["where"] if rl["where"] else ""),
               "n/a" if wi is None else "%.2f (%.3g%s)" % (wi["psnr"], wi["balance"],
                                                          ", " + wi["where"] if wi["where"] else "")]
        if args.uwiener:
            row.append(fmt(uw and uw["psnr"]))
        w("| " + " | ".join(row) + " |\n")
    w("\n")

    w("## Summary per noise model\n\n")
    w("Goals for `lambda:auto`: median loss <= 0.2 dB and worst loss <= 0.75 dB per noise model; "
      "median time ratio <= 3 (a rule inside the iteration) or <= 10 (a search).\n\n")
    peers = [("rl", "RL"), ("wiener", "Wiener")] + ([("uwiener", "UWiener")] if args.uwiener else [])
    w("| noise model | cases | median loss dB | worst loss dB | loss goals | median time ratio "
      "| time goal (3 / 10) | best lambda from | to | "
      + " | ".join("grid beats %s | auto beats %s | median grid - %s dB" % (n, n, n)
                   for _, n in peers) + " |\n")
    w("|---|---:|---:|---:|---|---:|---|---:|---:|" + "---:|---:|---:|" * len(peers) + "\n")
    for model in (G, L, P):
        rs = [r for r in results if r["noise"][0] == model]
        if not rs:
            continue
        autos = [r["auto"] for r in rs if r["auto"] is not None]
        full_auto = len(autos) == len(rs)
        if autos:
            losses = [a["loss"] for a in autos]
            ratios = [a["ratio"] for a in autos]
            med, worst, mratio = statistics.median(losses), max(losses), statistics.median(ratios)
            goals = "%s / %s" % ("met" if med <= 0.2 else "MISSED",
                                 "met" if worst <= 0.75 else "MISSED")
            tgoal = "%s / %s" % ("met" if mratio <= 3 else "MISSED",
                                 "met" if mratio <= 10 else "MISSED")
            if not full_auto:
                goals += " (%d of %d cases)" % (len(autos), len(rs))
        else:
            med = worst = mratio = None
            goals = tgoal = "n/a"
        lams = [r["best_lambda"] for r in rs]
        cells = [model, str(len(rs)), fmt(med), fmt(worst), goals, fmt(mratio), tgoal,
                 "%.4g" % min(lams), "%.4g" % max(lams)]
        for key, _ in peers:
            pr = [r for r in rs if r.get(key)]
            if not pr:
                cells += ["n/a", "n/a", "n/a"]
                continue
            cells.append("%d/%d" % (sum(r["best_psnr"] > r[key]["psnr"] for r in pr), len(pr)))
            pa = [r for r in pr if r["auto"] is not None]
            cells.append("%d/%d" % (sum(r["auto"]["psnr"] > r[key]["psnr"] for r in pa), len(pa))
                         if pa else "n/a")
            cells.append("%+.2f" % statistics.median(r["best_psnr"] - r[key]["psnr"] for r in pr))
        w("| " + " | ".join(cells) + " |\n")
    w("\n")

    w("## Best lambda per noise level\n\n")
    w("| noise | cases | best lambda from | to | median best dB |\n|---|---:|---:|---:|---:|\n")
    levels = sorted({tuple(r["noise"]) for r in results}, key=lambda n: ("glp".index(n[0][0]), n[1]))
    for n in levels:
        rs = [r for r in results if tuple(r["noise"]) == n]
        lams = [r["best_lambda"] for r in rs]
        w("| %s | %d | %.4g | %.4g | %.2f |\n" % (noise_label(n), len(rs), min(lams), max(lams),
                                              statistics.median(r["best_psnr"] for r in rs)))
    w("\n")

    notes = []
    for r in results:
        if r["auto"] is None and r.get("auto_error"):
            notes.append("auto n/a for %s: kelvo said \"%s\"" % (r["id"], r["auto_error"]))
            break
    for r in results:
        for e in r["errors"]:
            notes.append("%s: %s" % (r["id"], e))
        if r["auto"] is not None and r["auto"]["lambda"] is None:
            notes.append("%s: no `lambda ... (noise sigma .../255)` line on stderr" % r["id"])
    if notes:
        w("Notes:\n\n" + "".join("- %s\n" % n for n in notes) + "\n")


BORDER_GOALS = ("every motion case >= 1 dB better on the whole picture, motion cases >= 2 dB "
                "better on average, each with its frame within 1 dB of its interior; on every "
                "case the frame better than mirror's and the whole picture never more than 0.1 dB "
                "worse; time per iteration no more than the Fourier path's (mirror with the "
                "streak) for kernels up to 31 x 31")


def ms_per_iteration(v):
    t = v and v.get("timing")
    return t and 1000 * t["per_iteration"]


def print_border_report(results, large, modes, said, out):
    w = out.write
    free_ok = modes.get("free") is not None
    w("## Border cases: blurred, then cropped\n\n")
    w("Each picture blurred with mirrored borders at its full size, cropped by %d pixels on every "
      "side, given Gaussian noise of %g grey levels and rounded to 8 bits; the clean picture "
      "cropped the same way is the truth. Each method at its own best lambda (whole picture); "
      "PSNR of the whole picture, of the interior (without the %d-pixel frame) and of the frame. "
      "Mirror runs %s.\n\n"
      % (BORDER_MARGIN, BORDER_NOISE[1], FRAME,
         "with `%s`" % " ".join(modes["mirror"]) if modes["mirror"]
         else "with no boundary argument (kelvo's default; the binary refuses `boundary:mirror`)"))
    if not free_ok:
        w("The free columns are n/a: kelvo refuses `boundary:free` (\"%s\").\n\n"
          % said.get("free", ""))
    w("Reference: the clean crop blurred with mirrored borders of its own (nothing from outside "
      "the frame, as the mirror model has it), the same noise, restored with mirror at its best "
      "lambda; its interior - frame is what the content costs the frame (on the DCT path; the "
      "Fourier path adds its own border error).\n\n")
    w("| picture | size | kernel | input dB | mirror lambda | mirror whole | interior | frame "
      "| iter | ms/iter | free lambda | free whole | interior | frame | iter | ms/iter "
      "| gain whole | gain frame | free interior - frame | free frame within 1 dB "
      "| time/iter free / mirror | reference interior - frame |\n")
    w("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:"
      "|---:|---|---:|---:|\n")

    def method_cells(v):
        if v is None:
            return ["n/a"] * 6
        lam = "%.4g" % v["lambda"] + (" (%s)" % v["where"] if v["where"] else "")
        return [lam, "%.2f" % v["whole"], "%.2f" % v["interior"], "%.2f" % v["frame"],
                fmt(v["iterations"], "%d", "?"), fmt(ms_per_iteration(v), "%.2f")]

    for r in results:
        m, f = r["methods"]["mirror"], r["methods"].get("free")
        row = [r["picture"], r["size"], r["kernel"], "%.2f" % r["input"]["whole"]]
        row += method_cells(m) + method_cells(f)
        if m is not None and f is not None:
            gap = f["interior"] - f["frame"]
            tm, tf = ms_per_iteration(m), ms_per_iteration(f)
            row += ["%+.2f" % (f["whole"] - m["whole"]), "%+.2f" % (f["frame"] - m["frame"]),
                    "%.2f" % gap, "yes" if gap <= 1 else "no",
                    fmt(tm and tf and tf / tm, "%.2f")]
        else:
            row += ["n/a"] * 5
        ref = r.get("reference")
        row.append(fmt(ref and ref["interior"] - ref["frame"]))
        w("| " + " | ".join(row) + " |\n")
    w("\n")

    both = [r for r in results if r["methods"]["mirror"] and r["methods"].get("free")]

    def gain(r, part="whole"):
        return r["methods"]["free"][part] - r["methods"]["mirror"][part]

    def within(r):
        f = r["methods"]["free"]
        return f["interior"] - f["frame"] <= 1

    def time_ratio(r):
        tm, tf = (ms_per_iteration(r["methods"][k]) for k in ("mirror", "free"))
        return tm and tf and tf / tm

    w("## Border summary per kernel\n\n")
    w("| kernels | cases | mirror whole dB (mean) | mirror interior - frame (mean) "
      "| free whole dB (mean) | mean gain whole | min gain whole | mean gain frame "
      "| free frame within 1 dB of interior | free frame beats mirror's "
      "| time/iter free / mirror (median) | reference interior - frame (mean) |\n")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    groups = [(k, [k]) for k in BORDER_KERNELS if any(r["kernel"] == k for r in results)]
    groups += [("motion (%s)" % ", ".join(MOTION), list(MOTION)),
               ("all", sorted({r["kernel"] for r in results}))]
    for label, kernels in groups:
        rs = [r for r in results if r["kernel"] in kernels and r["methods"]["mirror"]]
        if not rs:
            continue
        ms = [r["methods"]["mirror"] for r in rs]
        cells = [label, str(len(rs)), "%.2f" % statistics.mean(v["whole"] for v in ms),
                 "%.2f" % statistics.mean(v["interior"] - v["frame"] for v in ms)]
        bs = [r for r in both if r in rs]
        if bs:
            ratios = [x for x in map(time_ratio, bs) if x]
            cells += ["%.2f" % statistics.mean(r["methods"]["free"]["whole"] for r in bs),
                      "%+.2f" % statistics.mean(map(gain, bs)), "%+.2f" % min(map(gain, bs)),
                      "%+.2f" % statistics.mean(gain(r, "frame") for r in bs),
                      "%d/%d" % (sum(map(within, bs)), len(bs)),
                      "%d/%d" % (sum(gain(r, "frame") > 0 for r in bs), len(bs)),
                      fmt(statistics.median(ratios) if ratios else None)]
        else:
            cells += ["n/a"] * 7
        refs = [r["reference"] for r in rs if r.get("reference")]
        cells.append(fmt(statistics.mean(v["interior"] - v["frame"] for v in refs)
                         if refs else None))
        w("| " + " | ".join(cells) + " |\n")
    w("\n")

    # The Fourier path's time per iteration, per picture: the mean of mirror's with the streaks
    # (the same transforms; two timings scatter less than one).
    fourier = {}
    for r in results:
        t = r["kernel"] in MOTION and ms_per_iteration(r["methods"]["mirror"])
        if t:
            fourier.setdefault(r["picture"], []).append(t)
    fourier = {p: statistics.mean(ts) for p, ts in fourier.items()}
    w("Time per iteration with the %s kernel (%s), lambda %g, the fastest of the timed runs of "
      "each method; the Fourier path is mirror with the streaks (%s, the mean) on the same "
      "picture:\n\n"
      % (" x ".join(str(n) for n in KERNELS[LARGE_KERNEL]().shape), LARGE_KERNEL, LARGE_LAMBDA,
         ", ".join(MOTION)))
    w("| picture | size | mirror iter | mirror ms/iter | free iter | free ms/iter "
      "| free / mirror | Fourier path ms/iter | free / Fourier path |\n")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
    for t in large:
        tm, tf = t["methods"].get("mirror"), t["methods"].get("free")
        ref = fourier.get(t["picture"])
        mm = tm and 1000 * tm["per_iteration"]
        fm = tf and 1000 * tf["per_iteration"]
        w("| " + " | ".join([t["picture"], t["size"], fmt(tm and tm["iterations"], "%d"),
                             fmt(mm), fmt(tf and tf["iterations"], "%d"), fmt(fm),
                             fmt(mm and fm and fm / mm), fmt(ref),
                             fmt(ref and fm and fm / ref)]) + " |\n")
    w("\n")

    # Free's time per iteration over the Fourier path's, every kernel of the picture: with a
    # streak, mirror's with the same kernel (the same case); otherwise the picture's mean.
    over_fourier = []
    for r in both:
        ref = (ms_per_iteration(r["methods"]["mirror"]) if r["kernel"] in MOTION
               else fourier.get(r["picture"]))
        tf = ms_per_iteration(r["methods"]["free"])
        if ref and tf:
            over_fourier.append((tf / ref, r["id"]))
    for t in large:
        ref, tf = fourier.get(t["picture"]), t["methods"].get("free")
        if ref and tf:
            over_fourier.append((1000 * tf["per_iteration"] / ref,
                                 border_case_id((t["picture"], LARGE_KERNEL, BORDER_NOISE))))

    w("## Border goals\n\n")
    w("Goals for `boundary:free`: %s.\n\n" % BORDER_GOALS)
    motion = [r for r in both if r["kernel"] in MOTION]
    lines = []

    def goal(text, measured, met):
        lines.append((text, measured, "n/a" if met is None else "met" if met else "MISSED"))

    if not free_ok:
        na = "n/a (kelvo refuses `boundary:free`)"
        for text in ("every motion case >= 1 dB better, whole picture",
                     "motion cases >= 2 dB better on average",
                     "every motion case: free frame within 1 dB of its interior",
                     "every case: free frame better than mirror's",
                     "every case: whole picture at most 0.1 dB worse",
                     "time per iteration <= the Fourier path's, kernels up to 31 x 31"):
            goal(text, na, None)
    else:
        if motion:
            g = min(motion, key=gain)
            goal("every motion case >= 1 dB better, whole picture",
                 "least gain %+.2f dB (%s)" % (gain(g), g["id"]), gain(g) >= 1)
            mg = statistics.mean(map(gain, motion))
            goal("motion cases >= 2 dB better on average", "mean gain %+.2f dB over %d cases"
                 % (mg, len(motion)), mg >= 2)
            g = max(motion, key=lambda r: r["methods"]["free"]["interior"]
                    - r["methods"]["free"]["frame"])
            gap = g["methods"]["free"]["interior"] - g["methods"]["free"]["frame"]
            goal("every motion case: free frame within 1 dB of its interior",
                 "%d/%d; largest interior - frame %.2f dB (%s)"
                 % (sum(map(within, motion)), len(motion), gap, g["id"]), gap <= 1)
        if both:
            g = min(both, key=lambda r: gain(r, "frame"))
            beats = sum(gain(r, "frame") > 0 for r in both)
            goal("every case: free frame better than mirror's",
                 "%d/%d; least frame gain %+.2f dB (%s)"
                 % (beats, len(both), gain(g, "frame"), g["id"]), beats == len(both))
            g = min(both, key=gain)
            goal("every case: whole picture at most 0.1 dB worse",
                 "least free - mirror %+.2f dB (%s)" % (gain(g), g["id"]), gain(g) >= -0.1)
        if over_fourier:
            x, cid = max(over_fourier)
            goal("time per iteration <= the Fourier path's, kernels up to 31 x 31",
                 "largest free / Fourier path %.2f (%s)" % (x, cid), x <= 1)
        else:
            goal("time per iteration <= the Fourier path's, kernels up to 31 x 31",
                 "n/a (no timed run of mirror with a streak)", None)
    w("| goal | measured | |\n|---|---|---|\n")
    for text, measured, status in lines:
        w("| %s | %s | %s |\n" % (text, measured, status))
    w("\n")
    if both:
        ratios = [x for x in map(time_ratio, both) if x]
        if ratios:
            w("Time per iteration free / mirror, same kernel: median %.2f, %.2f to %.2f.\n\n"
              % (statistics.median(ratios), min(ratios), max(ratios)))

    notes = []
    for r in results:
        for method, text in r["refused"].items():
            if not (method == "free" and not free_ok):
                notes.append("%s: %s n/a, kelvo said \"%s\"" % (r["id"], method, text))
        for e in r["errors"]:
            notes.append("%s: %s" % (r["id"], e))
    if notes:
        w("Notes:\n\n" + "".join("- %s\n" % n for n in notes) + "\n")


def print_priors_report(results, refused, out):
    w = out.write
    w("## Point sources and smooth pictures\n\n")
    w("Each kelvo variant at its own best lambda on the lattice; Richardson-Lucy at its best "
      "iteration count (up to %d), Wiener at its best balance (up to %g). Box: %s. PSNR in dB, "
      "the parameter in brackets.\n\n"
      % (round(2 ** (PRIORS_RL_MAX_K / 2)), 2 ** (PRIORS_WIENER_K[1] / 2),
         "; ".join("`%s` for the %s" % (" ".join(a), "point sources" if f == "points"
                                        else "smooth pictures") for f, a in BOX.items())))
    for v, text in refused.items():
        if text:
            w("%s is n/a: kelvo does not take `%s` (\"%s\").\n\n"
              % (v, " ".join(variant_args(v, "smooth")), text))
    w("| case | picture | size | kernel | noise | input dB | "
      + " | ".join(PRIOR_VARIANTS) + " | RL (iter) | Wiener (balance) | best | best kelvo - "
      "best peer |\n")
    w("|---|---|---|---|---|---:|" + "---:|" * (len(PRIOR_VARIANTS) + 2) + "---|---:|\n")
    ahead = {}
    for r in results:
        cells = [r["id"], r["picture"], r["size"], r["kernel"], noise_label(r["noise"]),
                 "%.2f" % r["input_psnr"]]
        scores = {}
        for v in PRIOR_VARIANTS:
            x = r["variants"].get(v)
            if x is None:
                cells.append("n/a")
                continue
            scores[v] = x["score"]
            cells.append("%.2f (%.4g%s)" % (x["score"], x["lambda"],
                                            ", " + x["where"] if x["where"] else ""))
        rl, wi = r["rl"], r["wiener"]
        cells.append("%.2f (%d%s)" % (rl["psnr"], rl["iterations"],
                                      ", " + rl["where"] if rl["where"] else ""))
        cells.append("%.2f (%.3g%s)" % (wi["psnr"], wi["balance"],
                                        ", " + wi["where"] if wi["where"] else ""))
        scores["RL"], scores["Wiener"] = rl["psnr"], wi["psnr"]
        top = max(scores.values())
        cells.append(", ".join(k for k, x in scores.items() if x == top))
        kelvo = max(x for k, x in scores.items() if k in PRIOR_VARIANTS)
        lead = kelvo - max(rl["psnr"], wi["psnr"])
        cells.append("%+.2f" % lead)
        ahead.setdefault(family_of(r["picture"]), []).append(lead > 0)
        w("| " + " | ".join(cells) + " |\n")
    w("\n")
    n = sum(sum(a) for a in ahead.values())
    w("The best kelvo variant beats both Richardson-Lucy and Wiener on %d of %d cases (%s).\n\n"
      % (n, len(results), ", ".join("%s %d/%d" % ("point sources" if f == "points"
                                                  else "smooth pictures", sum(a), len(a))
                                    for f, a in ahead.items())))
    notes = [e for r in results for e in r["errors"]]
    if notes:
        w("Notes:\n\n" + "".join("- %s\n" % e for e in notes) + "\n")


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def report_head(ncases, jobs, elapsed, kelvo, what=""):
    return ("kelvo quality benchmark%s, %s: %d cases, %d jobs, %.0f s wall; %s, %d cores; "
            "kelvo %s; Python %s, numpy %s, SciPy %s, scikit-image %s\n\n"
            % (what, time.strftime("%Y-%m-%d"), ncases, jobs, elapsed, cpu_name(),
               os.cpu_count() or 0, kelvo, platform.python_version(), np.__version__,
               scipy.__version__, skimage.__version__))


def run_borders(cases, kelvo, workdir, args):
    """The border cases: the lambda searches in parallel, then every timed run one at a time."""
    start = time.time()
    sys.stderr.write("%d border cases, %d jobs, kelvo %s, scratch %s\n"
                     % (len(cases), args.jobs, kelvo, workdir))
    results = {}
    try:
        modes, said = probe_boundaries(kelvo, workdir)
        for method, text in said.items():
            sys.stderr.write("kelvo refuses boundary:%s (\"%s\")%s\n"
                             % (method, text, "; mirror is its default" if method == "mirror"
                                else "; its columns are n/a"))
        for c in cases + [(p, LARGE_KERNEL, BORDER_NOISE) for p in BORDER_PICTURES]:
            kelvo_kernel_arg(c[1], workdir)
        order = sorted(cases, key=border_cost, reverse=True)
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_border_case, c, kelvo, workdir, modes, args.reference): c
                       for c in order}
            for f in concurrent.futures.as_completed(futures):
                c = futures[f]
                r = f.result()
                results[c] = r
                said_of = []
                for method in modes:
                    v = r["methods"][method]
                    said_of.append("%s %s" % (method, "n/a" if v is None else "%.2f dB at %s (%d runs)"
                                              % (v["whole"], lambda_text(v["lambda"]),
                                                 v["grid_runs"])))
                sys.stderr.write("[%3d/%d %6.0f s] %-32s %s\n"
                                 % (len(results), len(cases), time.time() - start, r["id"],
                                    ", ".join(said_of)))
        ordered = [results[c] for c in cases]
        sys.stderr.write("timing, one run at a time (%d s so far)\n" % (time.time() - start))
        large = time_border_cases(ordered, kelvo, workdir, modes, args.repeat)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.time() - start
    sys.stdout.write(report_head(len(cases), args.jobs, elapsed, kelvo, " (border cases)"))
    print_border_report(ordered, large, modes, said, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"elapsed": elapsed, "jobs": args.jobs, "boundary": modes,
                       "refused": said, "results": ordered, "large_kernel": large}, f, indent=1)
    return 0


def run_priors(cases, kelvo, workdir, args):
    """The point-source and smooth cases: every kelvo variant and the peers of every case as
    parts of their own, in parallel."""
    start = time.time()
    sys.stderr.write("%d cases, %d jobs, kelvo %s, scratch %s\n"
                     % (len(cases), args.jobs, kelvo, workdir))
    results = {}
    try:
        refused = probe_priors(kelvo, workdir)
        for v, text in refused.items():
            if text:
                sys.stderr.write("kelvo refuses %s (\"%s\"); its column is n/a\n" % (v, text))
        parts = ["TV"] + [v for v in PRIOR_VARIANTS[1:] if not refused[v]] + ["peers"]
        for c in cases:
            clean8, _, obs8 = priors_observation(c)
            results[c] = {"id": case_id(c), "picture": c[0], "kernel": c[1], "noise": list(c[2]),
                          "size": "%dx%d%s" % (clean8.shape[1], clean8.shape[0],
                                               "" if clean8.ndim == 2 else "x3"),
                          "input_psnr": psnr(obs8 / 255, clean8), "variants": {},
                          "errors": []}
        work = sorted(((c, p) for c in cases for p in parts), key=lambda t: -priors_cost(*t))
        done = 0
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_priors_part, c, p, kelvo, workdir): (c, p) for c, p in work}
            for f in concurrent.futures.as_completed(futures):
                c, p = futures[f]
                v, notes = f.result()
                r = results[c]
                r["errors"] += notes
                if p == "peers":
                    r.update(v)
                    said = "RL %.2f dB, Wiener %.2f dB" % (v["rl"]["psnr"], v["wiener"]["psnr"])
                else:
                    r["variants"][p] = v
                    said = "%s n/a" % p if v is None else "%s %.2f dB at lambda %s (%d runs)" % (
                        p, v["score"], lambda_text(v["lambda"]), v["grid_runs"])
                done += 1
                sys.stderr.write("[%3d/%d %6.0f s] %-28s %s\n"
                                 % (done, len(work), time.time() - start, r["id"], said))
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.time() - start
    ordered = [results[c] for c in cases]
    sys.stdout.write(report_head(len(cases), args.jobs, elapsed, kelvo,
                                 " (point sources and smooth pictures)"))
    print_priors_report(ordered, refused, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"elapsed": elapsed, "jobs": args.jobs, "box": BOX, "refused": refused,
                       "results": ordered}, f, indent=1)
    return 0


def main():
    global BORDER_NOISE, BORDERS
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kelvo", default=os.path.join(ROOT, "build", "release", "kelvo"),
                    help="the kelvo binary (default: build/release/kelvo)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--quick", action="store_true", help="the quick subset (%d cases)" % len(QUICK))
    g.add_argument("--full", action="store_true",
                   help="every case (%d cases, the default)" % len(FULL))
    g.add_argument("--borders", action="store_true",
                   help="the border cases instead (%d cases): blurred, then cropped, restored "
                   "with mirrored borders and with boundary:free" % len(BORDERS))
    g.add_argument("--priors", action="store_true",
                   help="the point-source and smooth cases instead (%d cases): TV, TV + box, "
                   "TGV and TGV + box beside Richardson-Lucy and Wiener" % len(PRIORS))
    ap.add_argument("--case", action="append", default=[], metavar="PATTERN",
                    help="only the cases of the full set (of the border cases with --borders, "
                    "of the point-source and smooth ones with --priors) whose names match this "
                    "shell pattern, such as 'camera-*-p*', 'crop-*-stroke*' or 'stars-*' "
                    "(repeatable; --list shows the names)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help="cases run in parallel (default: half the cores)")
    ap.add_argument("--repeat", type=int,
                    help="timed runs of auto and of the fixed lambda, the fastest counting "
                    "(default 1); with --borders, of each method at its best lambda (default 3)")
    ap.add_argument("--no-peers", dest="peers", action="store_false",
                    help="skip Richardson-Lucy and Wiener")
    ap.add_argument("--no-uwiener", dest="uwiener", action="store_false",
                    help="skip the unsupervised Wiener filter")
    ap.add_argument("--no-reference", dest="reference", action="store_false",
                    help="with --borders, skip the reference (the crop blurred with mirrored "
                    "borders of its own, restored with mirror)")
    ap.add_argument("--kelvo-arg", action="append", default=[], metavar="ARG",
                    help="pass ARG to every kelvo run, such as fast:4 (repeatable)")
    ap.add_argument("--auto-arg", action="append", default=[], metavar="ARG",
                    help="pass ARG to the lambda:auto runs alone, such as prior:auto; compare "
                    "two --json files with compare_auto.py (repeatable)")
    ap.add_argument("--border-noise", type=float, default=BORDER_NOISE[1], metavar="SIGMA",
                    help="with --borders, the Gaussian noise in grey levels (default %g)"
                    % BORDER_NOISE[1])
    ap.add_argument("--workdir", help="scratch directory (default: a new one under $TMPDIR, "
                    "removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--json", help="also write every figure to this JSON file")
    ap.add_argument("--list", action="store_true",
                    help="list the cases (of --borders or --priors with them) and stop")
    args = ap.parse_args()
    KELVO_ARGS.extend(args.kelvo_arg)
    AUTO_ARGS.extend(args.auto_arg)
    if args.border_noise != BORDER_NOISE[1]:
        if not args.borders or not 0 < args.border_noise <= 64:
            sys.exit("--border-noise takes a level above 0 and at most 64, with --borders.")
        level = args.border_noise
        BORDER_NOISE = (G, int(level) if level == int(level) else level)
        BORDERS = [(p, k, BORDER_NOISE) for p in BORDER_PICTURES for k in BORDER_KERNELS]

    name = border_case_id if args.borders else case_id
    family = BORDERS if args.borders else PRIORS if args.priors else FULL
    cases = QUICK if args.quick else family
    if args.case:
        cases = [c for c in family if any(fnmatch.fnmatchcase(name(c), s) for s in args.case)]
    if args.list:
        for c in cases:
            print(name(c))
        return 0
    if not cases:
        sys.exit("No case matches %s; --list shows the names." % " ".join(args.case))
    if args.repeat is None:
        args.repeat = 3 if args.borders else 1
    kelvo = os.path.abspath(args.kelvo)
    if not os.access(kelvo, os.X_OK):
        sys.exit("No kelvo binary at %s; build it first (see README.md) or pass --kelvo." % kelvo)

    if args.workdir:
        workdir = os.path.abspath(args.workdir)
        os.makedirs(workdir, exist_ok=True)
    else:
        workdir = tempfile.mkdtemp(prefix="kelvo-quality-")
    if os.path.commonpath([workdir, ROOT]) == ROOT:
        sys.exit("The scratch directory must lie outside the repository: %s" % workdir)
    if args.borders:
        return run_borders(cases, kelvo, workdir, args)
    if args.priors:
        for c in cases:
            kelvo_kernel_arg(c[1], workdir)
        return run_priors(cases, kelvo, workdir, args)

    start = time.time()
    sys.stderr.write("%d cases, %d jobs, kelvo %s, scratch %s\n"
                     % (len(cases), args.jobs, kelvo, workdir))
    # The streak's kernel file is written once, before the workers start.
    for c in cases:
        kelvo_kernel_arg(c[1], workdir)
    results = {}
    order = sorted(cases, key=case_cost, reverse=True)
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(run_case, c, kelvo, workdir, args.peers, args.uwiener,
                                   args.repeat): c for c in order}
            for f in concurrent.futures.as_completed(futures):
                c = futures[f]
                r = f.result()
                results[c] = r
                sys.stderr.write("[%3d/%d %6.0f s] %-32s best %.2f dB at lambda %s (%d runs)\n"
                                 % (len(results), len(cases), time.time() - start, r["id"],
                                    r["best_psnr"], lambda_text(r["best_lambda"]), r["grid_runs"]))
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.time() - start

    ordered = [results[c] for c in cases]
    sys.stdout.write(report_head(len(cases), args.jobs, elapsed, kelvo))
    print_report(ordered, args, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"elapsed": elapsed, "jobs": args.jobs, "results": ordered}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
