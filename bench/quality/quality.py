#!/usr/bin/python3
"""Quality benchmark for kelvo.

Blurs and corrupts public-domain photographs shipped with scikit-image, restores them with kelvo
over a fine lambda grid (ratio 2^(1/4)), with `lambda:auto`, and with scikit-image's
Richardson-Lucy and Wiener filters at their best parameters, and prints the PSNR of each against
the clean picture, one table row per case, then a summary per noise model.

Runs with Debian's python3 (numpy, SciPy, scikit-image, PIL; scripts/bench-deps.sh installs
them). Builds nothing: give it a kelvo binary (default build/release/kelvo).

    bench/quality/run.sh --quick            # 8 cases
    bench/quality/run.sh --full --jobs 8    # every case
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
}

# ----------------------------------------------------------------------------------------------
# Kernels, the same as kelvo's K:disk:<r> and K:gaussian:<s> (src/kernels.cpp): a (2R+1)^2 grid,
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

# VeskLambdaRange (src/vesk.h): kelvo refuses lambdas outside these.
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
ITERATION_LIMIT = 140  # kelvo's, src/kelvo.cpp


def iterations(stderr):
    """The iterations kelvo reports having run, the limit when it stopped there."""
    m = CONVERGED_LINE.findall(stderr)
    if m:
        return int(m[-1])
    return ITERATION_LIMIT if "Maximum number of iterations" in stderr else None


def run_kelvo(kelvo, kernel_arg, lam, model, inp, out, extra=(), cwd=None):
    """Runs kelvo, with the arguments `extra` before the file names; returns (ok, wall seconds,
    stderr text)."""
    cmd = [kelvo, kernel_arg, "lambda:" + lam, "noise:" + model] + list(extra) + [inp, out]
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    dt = time.perf_counter() - t0
    return p.returncode == 0 and os.path.exists(out), dt, p.stderr.decode(errors="replace")


def last_line(text):
    parts = [s.strip() for s in re.split(r"[\r\n]+", text) if s.strip()]
    return parts[-1] if parts else ""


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


# ----------------------------------------------------------------------------------------------
# One case.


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
    lo, hi = LAMBDA_RANGE[model]
    kmin = math.ceil(LAMBDA_STEPS * math.log2(lo) - 1e-9)
    kmax = math.floor(LAMBDA_STEPS * math.log2(hi) + 1e-9)
    runs = {}

    def evaluate(k):
        out = os.path.join(cdir, "grid.png")
        ok, dt, err = run_kelvo(kelvo, karg, lambda_text(lam_of(k)), model, obs_path, out)
        if not ok:
            r["errors"].append("lambda %s: %s" % (lambda_text(lam_of(k)), last_line(err)))
            runs[k] = (None, dt, None)
            return -math.inf
        s = psnr(read_png(out) / 255, clean8)
        os.remove(out)
        runs[k] = (s, dt, iterations(err))
        return s

    k0 = round(LAMBDA_STEPS * math.log2(lambda_guess(noise)))
    k0 = k0 - k0 % LAMBDA_STEPS
    scores = lattice_search(evaluate, k0, kmin, kmax, 2 * LAMBDA_STEPS)
    kb = best_of(scores)
    r["grid"] = {lambda_text(lam_of(k)): scores[k] for k in sorted(scores)}
    r["grid_runs"] = len(scores)
    r["best_lambda"] = lam_of(kb)
    r["best_psnr"] = scores[kb]
    r["best_where"] = where_best(scores, kmin, kmax)
    r["best_iterations"] = runs[kb][2]

    # Timing: the fixed run at the best lambda and the auto run, one after the other.
    out = os.path.join(cdir, "fixed.png")
    fixed_times = []
    for _ in range(repeat):
        ok, dt, _ = run_kelvo(kelvo, karg, lambda_text(lam_of(kb)), model, obs_path, out)
        fixed_times.append(dt)
    r["fixed_time"] = min(fixed_times)
    out = os.path.join(cdir, "auto.png")
    auto_times = []
    r["auto"] = None
    for _ in range(repeat):
        if os.path.exists(out):
            os.remove(out)
        ok, dt, err = run_kelvo(kelvo, karg, "auto", model, obs_path, out)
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
        t0 = time.perf_counter()
        rl = lattice_search(lambda k: psnr(richardson_lucy(obs, K, round(2 ** (k / 2))), clean8),
                            8, 1, RL_MAX_K, 2)
        kr = best_of(rl)
        r["rl"] = {"psnr": rl[kr], "iterations": round(2 ** (kr / 2)),
                   "where": where_best(rl, 1, RL_MAX_K), "time": time.perf_counter() - t0}
        t0 = time.perf_counter()
        wi = lattice_search(lambda k: psnr(wiener(obs, K, 2 ** (k / 2)), clean8),
                            -12, WIENER_K[0], WIENER_K[1], 4)
        kw = best_of(wi)
        r["wiener"] = {"psnr": wi[kw], "balance": 2 ** (kw / 2),
                       "where": where_best(wi, *WIENER_K), "time": time.perf_counter() - t0}
        if uwiener:
            t0 = time.perf_counter()
            r["uwiener"] = {"psnr": psnr(unsupervised_wiener(obs, K, case_seed(case)), clean8),
                            "time": time.perf_counter() - t0}
    return r


def case_cost(case):
    picture, kernel, noise = case
    pixels = {"camera": 1, "chelsea": 1.4, "astronaut": 3, "coffee": 4.7, "rocket": 4.7}[picture]
    return pixels * (2 if kernel.startswith("streak") else 1) * (2 if noise[0] != G else 1)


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


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kelvo", default=os.path.join(ROOT, "build", "release", "kelvo"),
                    help="the kelvo binary (default: build/release/kelvo)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--quick", action="store_true", help="the quick subset (%d cases)" % len(QUICK))
    g.add_argument("--full", action="store_true",
                   help="every case (%d cases, the default)" % len(FULL))
    ap.add_argument("--case", action="append", default=[], metavar="PATTERN",
                    help="only the cases of the full set whose names match this "
                    "shell pattern, such as 'camera-*-p*' (repeatable; --list shows the names)")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help="cases run in parallel (default: half the cores)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="timed runs of auto and of the fixed lambda, the fastest counting")
    ap.add_argument("--no-peers", dest="peers", action="store_false",
                    help="skip Richardson-Lucy and Wiener")
    ap.add_argument("--no-uwiener", dest="uwiener", action="store_false",
                    help="skip the unsupervised Wiener filter")
    ap.add_argument("--workdir", help="scratch directory (default: a new one under $TMPDIR, "
                    "removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--json", help="also write every figure to this JSON file")
    ap.add_argument("--list", action="store_true", help="list the cases and stop")
    args = ap.parse_args()

    cases = QUICK if args.quick else FULL
    if args.case:
        cases = [c for c in FULL if any(fnmatch.fnmatchcase(case_id(c), s) for s in args.case)]
    if args.list:
        for c in cases:
            print(case_id(c))
        return 0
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
    head = ("kelvo quality benchmark, %s: %d cases, %d jobs, %.0f s wall; %s, %d cores; "
            "kelvo %s; Python %s, numpy %s, SciPy %s, scikit-image %s\n\n"
            % (time.strftime("%Y-%m-%d"), len(cases), args.jobs, elapsed, cpu_name(),
               os.cpu_count() or 0, kelvo, platform.python_version(), np.__version__,
               scipy.__version__, skimage.__version__))
    sys.stdout.write(head)
    print_report(ordered, args, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"elapsed": elapsed, "jobs": args.jobs, "results": ordered}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
