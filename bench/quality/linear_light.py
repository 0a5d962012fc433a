#!/usr/bin/python3
"""Linear-light benchmark for kelvo's light:linear.

Public-domain photographs shipped with scikit-image are taken to linear light (their sRGB curve
undone), blurred there by a disk of radius 3, a Gaussian of sigma 1.5 and a motion streak of 13
pixels at 30 degrees (the streak rasterised by quality.py), given the noise of a sensor (Poisson
shot noise at a full well of 1000 to 4000 electrons for white, plus Gaussian read noise of 3
electrons), encoded with a transfer curve, quantised to 8 or 16 bits and written as PNG files
with the curve's ICC profile embedded (none for sRGB, the default): sRGB, Adobe RGB (a98.icc,
gamma 563/256) and ProPhoto (rommrgb.icc, gamma 461/256) for the colour pictures, sRGB and
sgray.icc (gamma 461/256) for the gray one. Ghostscript's profiles (Debian's libgs-common)
carry those curves; the curves used here are the single gammas their TRC tags hold, read from
the files and checked.

Each observation is restored with `lambda:auto` twice: from the stored values, and with
`light:linear`. The PSNR of each against the clean picture in the encoded domain (what a viewer
sees) is printed per case, then a summary per kernel and per curve. With --timing it times a
fast:0 run at 3 MP (2048 x 1536, colour) instead, with and without light:linear.

    bench/quality/run.sh --linear              # every case, in parallel
    bench/quality/run.sh --linear --timing     # the cost at 3 MP
"""

import argparse
import concurrent.futures
import math
import os
import platform
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality  # noqa: E402  (the pictures' helpers, the kernels, the mirrored blur)
from quality import np, skimage  # noqa: E402

PROFILES = "/usr/share/color/icc/ghostscript/"

# ----------------------------------------------------------------------------------------------
# Transfer curves: stored value from linear light and back, in double precision.


def srgb_encode(y):
    y = np.clip(y, 0, None)
    return np.where(y < 0.04045 / 12.92, 12.92 * y, 1.055 * np.power(y, 1 / 2.4) - 0.055)


def srgb_decode(v):
    return np.where(v < 0.04045, v / 12.92, np.power((v + 0.055) / 1.055, 2.4))


def tag_gamma(name, tag=b"rTRC"):
    """The single gamma of a profile's TRC tag (a 'curv' of one u8Fixed8 entry), read from the
    file itself."""
    data = open(os.path.join(PROFILES, name), "rb").read()
    count = struct.unpack(">I", data[128:132])[0]
    for i in range(count):
        sig, off, _ = struct.unpack(">4sII", data[132 + 12 * i:144 + 12 * i])
        if sig == tag:
            kind, n = data[off:off + 4], struct.unpack(">I", data[off + 8:off + 12])[0]
            if kind != b"curv" or n != 1:
                sys.exit("%s: %s is not a single gamma" % (name, tag.decode()))
            return struct.unpack(">H", data[off + 12:off + 14])[0] / 256
    sys.exit("%s has no %s tag" % (name, tag.decode()))


def curves():
    """{name: (encode, profile bytes or None, gray)}."""
    out = {"sRGB": (srgb_encode, None, None)}
    for name, file, tag, gray, expect in (("AdobeRGB", "a98.icc", b"rTRC", False, 563 / 256),
                                          ("ProPhoto", "rommrgb.icc", b"rTRC", False, 461 / 256),
                                          ("gray1.8", "sgray.icc", b"kTRC", True, 461 / 256)):
        if not os.path.exists(os.path.join(PROFILES, file)):
            sys.exit("%s%s is missing (Debian: apt-get install libgs-common)" % (PROFILES, file))
        g = tag_gamma(file, tag)
        assert abs(g - expect) < 1e-9, (file, g)
        out[name] = ((lambda y, g=g: np.power(np.clip(y, 0, None), 1 / g)),
                     open(os.path.join(PROFILES, file), "rb").read(), gray)
    return out


CURVES = curves()

# ----------------------------------------------------------------------------------------------
# Pictures, kernels, noise.

PICTURES = {
    # astronaut: public domain (NASA), 512 x 512 halved. coffee: CC0, 320 x 320 crop on the cup.
    # chelsea: CC0, 300 x 300 crop on the face, in colour. rocket: public domain (SpaceX), 320 x
    # 320 crop. camera: CC0, gray, 512 x 512 halved.
    "astronaut": lambda: quality._to8(quality._down2(skimage.data.astronaut())),
    "coffee": lambda: skimage.data.coffee()[20:340, 140:460].copy(),
    "chelsea": lambda: skimage.data.chelsea()[:, 60:360].copy(),
    "rocket": lambda: skimage.data.rocket()[100:420, 160:480].copy(),
    "camera": lambda: quality._to8(quality._down2(skimage.data.camera())),
}
# Electrons that white collects (the full well), per picture: from a small sensor's 1000 to a
# larger one's 4000. Read noise in electrons.
PEAK = {"astronaut": 1000, "coffee": 4000, "chelsea": 2000, "rocket": 1500, "camera": 3000}
READ_NOISE = 3.0

KERNELS = {
    "disk:3": ("K:disk:3", lambda: quality.disk_kernel(3.0)),
    "gaussian:1.5": ("K:gaussian:1.5", lambda: quality.gaussian_kernel(1.5)),
    "streak:13@30": (None, lambda: quality.streak_kernel(13, 30)),
}


def kernel_arg(kernel, workdir):
    arg, make = KERNELS[kernel]
    if arg:
        return arg
    path = os.path.join(workdir, "kernel-streak-13-30.txt")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(quality.kernel_text(make()))
    return "K:" + path


def cases():
    out = []
    for picture in PICTURES:
        gray = picture == "camera"
        for kernel in KERNELS:
            for curve, (_, _, curve_gray) in CURVES.items():
                if curve_gray is not None and curve_gray != gray:
                    continue
                for depth in (8, 16):
                    out.append((picture, kernel, curve, depth))
    return out


def case_id(case):
    picture, kernel, curve, depth = case
    return "%s-%s-%s-%d" % (picture, kernel.replace(":", "").replace("@", "a").replace(".", "p"),
                            curve, depth)


def observe(case):
    """The clean picture in linear light and the observation's samples (integers)."""
    picture, kernel, curve, depth = case
    clean = srgb_decode(PICTURES[picture]().astype(np.float64) / 255)
    blurred = quality.blur_mirrored(clean, KERNELS[kernel][1]())
    rng = np.random.default_rng(zlib.crc32(case_id(case).encode()))
    peak = PEAK[picture]
    electrons = rng.poisson(peak * np.clip(blurred, 0, None)) + rng.normal(0, READ_NOISE, blurred.shape)
    encode = CURVES[curve][0]
    top = 2 ** depth - 1
    samples = np.clip(np.rint(encode(np.clip(electrons / peak, 0, 1)) * top), 0, top)
    return clean, samples.astype(np.uint16 if depth == 16 else np.uint8)


# ----------------------------------------------------------------------------------------------
# Files: PNG of 8 or 16 bits with an optional iCCP chunk (PIL writes no 16-bit colour PNG), and
# the PPM/PGM files kelvo writes its results as.


def write_png(path, samples, profile=None):
    h, w = samples.shape[:2]
    channels = 1 if samples.ndim == 2 else samples.shape[2]
    depth = 16 if samples.dtype == np.uint16 else 8
    rows = samples.astype(">u2" if depth == 16 else "u1").reshape(h, -1).view(np.uint8)
    raw = np.concatenate([np.zeros((h, 1), np.uint8), rows.reshape(h, -1)], axis=1).tobytes()

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth,
                                                           0 if channels == 1 else 2, 0, 0, 0))
    if profile:
        out += chunk(b"iCCP", b"profile\x00\x00" + zlib.compress(profile))
    out += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def read_pnm(path):
    """A binary PGM/PPM on the 0..1 scale."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, w, h, top = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    a = np.frombuffer(data, dtype=">u2" if top > 255 else "u1", count=w * h * channels, offset=pos)
    a = a.reshape((h, w, channels) if channels == 3 else (h, w)).astype(np.float64) / top
    return a


def psnr(result, truth):
    if result.ndim != truth.ndim:
        result = np.repeat(result[..., None], 3, axis=2) if result.ndim == 2 else result[..., 0]
    mse = np.mean((result - truth) ** 2)
    return float("inf") if mse == 0 else 10 * math.log10(1.0 / mse)


# ----------------------------------------------------------------------------------------------
# Runs.

METHODS = {"stored": [], "linear": ["light:linear"]}


def run_case(case, kelvo, workdir, extra):
    picture, kernel, curve, depth = case
    cdir = os.path.join(workdir, case_id(case))
    os.makedirs(cdir, exist_ok=True)
    clean, samples = observe(case)
    inp = os.path.join(cdir, "observed.png")
    write_png(inp, samples, CURVES[curve][1])
    truth = CURVES[curve][0](clean)
    row = {"case": case}
    for name, args in METHODS.items():
        out = os.path.join(cdir, name + (".pgm" if samples.ndim == 2 else ".ppm"))
        cmd = [kelvo, kernel_arg(kernel, workdir), "lambda:auto", "depth:%d" % depth] + args + extra + [inp, out]
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cdir)
        err = p.stderr.decode(errors="replace")
        if p.returncode != 0:
            row[name] = None
            row[name + "_error"] = quality.last_line(err)
            continue
        row[name] = psnr(read_pnm(out), truth)
        m = quality.AUTO_LINE.search(err)
        row[name + "_lambda"] = float(m.group(1)) if m else None
        row[name + "_profile"] = "ICC profile" in err
    row["observed"] = psnr(samples.astype(np.float64) / (2 ** depth - 1), truth)
    return row


def summary(rows, key, out):
    groups = {}
    for r in rows:
        groups.setdefault(key(r["case"]), []).append(r)
    print("| %s | cases | observed | stored | linear | gain | least gain |" % key.__doc__, file=out)
    print("|---|---:|---:|---:|---:|---:|---:|", file=out)
    for g, rs in groups.items():
        ok = [r for r in rs if r["stored"] is not None and r["linear"] is not None]
        if not ok:
            continue
        gains = [r["linear"] - r["stored"] for r in ok]
        print("| %s | %d | %.2f | %.2f | %.2f | %+.2f | %+.2f |" % (
            g, len(ok), statistics.mean(r["observed"] for r in ok),
            statistics.mean(r["stored"] for r in ok), statistics.mean(r["linear"] for r in ok),
            statistics.mean(gains), min(gains)), file=out)
    print(file=out)


def by_kernel(c):
    """kernel"""
    return c[1]


def by_curve(c):
    """curve, bits"""
    return "%s, %d" % (c[2], c[3])


def report(rows, args, out):
    print("| case | observed | stored | linear | gain | lambda stored | lambda linear | profile read |", file=out)
    print("|---|---:|---:|---:|---:|---:|---:|---|", file=out)
    for r in rows:
        s, l = r["stored"], r["linear"]
        print("| %s | %.2f | %s | %s | %s | %s | %s | %s |" % (
            case_id(r["case"]), r["observed"], quality.fmt(s), quality.fmt(l),
            "%+.2f" % (l - s) if s is not None and l is not None else "n/a",
            quality.fmt(r.get("stored_lambda"), "%.4g"), quality.fmt(r.get("linear_lambda"), "%.4g"),
            "yes" if r.get("linear_profile") else "no"), file=out)
        for name in METHODS:
            if r.get(name + "_error"):
                print("  %s failed: %s" % (name, r[name + "_error"]), file=out)
    print(file=out)
    summary(rows, by_kernel, out)
    summary(rows, by_curve, out)
    ok = [r for r in rows if r["stored"] is not None and r["linear"] is not None]
    if ok:
        gains = [r["linear"] - r["stored"] for r in ok]
        print("All %d cases: gain %+.2f dB on average, least %+.2f dB (%s)." % (
            len(ok), statistics.mean(gains), min(gains),
            case_id(ok[gains.index(min(gains))]["case"])), file=out)
    if any(r["case"][2] != "sRGB" and not r.get("linear_profile") for r in ok):
        print("Note: the reader did not hand over the embedded profile of some inputs; their "
              "linear-light restoration used the sRGB curve.", file=out)


# ----------------------------------------------------------------------------------------------
# The cost at 3 MP.


def timing(kelvo, workdir, repeat, out):
    """A 2048 x 1536 colour picture (coffee, enlarged), blurred by the disk of radius 3 with
    noise, restored with fast:0, with and without light:linear; the median wall-clock seconds of
    `repeat` runs of each, taken in turn. At lambda 5000 both restorations take the same number
    of iterations, so that the difference is what the conversion costs; at lambda 500 the
    linear values take a few iterations more, which is the restoration's own, not the
    conversion's (printed too)."""
    from PIL import Image
    big = np.asarray(Image.fromarray(skimage.data.coffee()).resize((2048, 1536), Image.BICUBIC))
    clean = srgb_decode(big.astype(np.float64) / 255)
    blurred = quality.blur_mirrored(clean, quality.disk_kernel(3.0))
    rng = np.random.default_rng(7)
    electrons = rng.poisson(2000 * np.clip(blurred, 0, None)) + rng.normal(0, READ_NOISE, blurred.shape)
    samples = np.clip(np.rint(srgb_encode(np.clip(electrons / 2000, 0, 1)) * 255), 0, 255).astype(np.uint8)
    inp = os.path.join(workdir, "timing.png")
    write_png(inp, samples)
    for lam in ("5000", "500"):
        times = {name: [] for name in METHODS}
        its = {}
        for i in range(repeat + 1):
            for name, args in METHODS.items():
                outp = os.path.join(workdir, "timing-%s.ppm" % name)
                t0 = time.perf_counter()
                p = subprocess.run([kelvo, "K:disk:3", "lambda:" + lam, "fast:0"] + args + [inp, outp],
                                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if i > 0:  # the first round warms the caches
                    times[name].append(time.perf_counter() - t0)
                its[name] = quality.iterations(p.stderr.decode(errors="replace"))
        s, l = statistics.median(times["stored"]), statistics.median(times["linear"])
        print("fast:0, 2048 x 1536 colour, K:disk:3 lambda:%s, PPM output, median of %d runs: "
              "stored %.3f s (%s iterations), light:linear %.3f s (%s iterations): %+.1f %%" % (
                  lam, repeat, s, its["stored"], l, its["linear"], 100 * (l / s - 1)), file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kelvo", default=os.path.join(quality.ROOT, "build", "release", "kelvo"))
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--filter", default="", help="only the cases whose name holds this text")
    ap.add_argument("--kelvo-arg", action="append", default=[],
                    help="an argument given to every run (noise:poisson, fast:4)")
    ap.add_argument("--timing", action="store_true", help="time a 3 MP run instead")
    ap.add_argument("--repeat", type=int, default=7, help="runs of each for --timing")
    ap.add_argument("--keep", help="keep the files in this directory")
    args = ap.parse_args()
    args.kelvo = os.path.abspath(args.kelvo)  # the runs start in directories of their own
    if not os.access(args.kelvo, os.X_OK):
        sys.exit("No kelvo binary at %s (build it, or give --kelvo)." % args.kelvo)
    workdir = args.keep or tempfile.mkdtemp(prefix="kelvo-linear-")
    os.makedirs(workdir, exist_ok=True)
    out = sys.stdout
    print("# kelvo linear-light benchmark, %s, %s, %d processors, %s" % (
        time.strftime("%Y-%m-%d"), platform.machine(), os.cpu_count() or 0, args.kelvo), file=out)
    if args.timing:
        timing(args.kelvo, workdir, args.repeat, out)
        return
    todo = [c for c in cases() if args.filter in case_id(c)]
    t0 = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(run_case, todo, [args.kelvo] * len(todo), [workdir] * len(todo),
                             [args.kelvo_arg] * len(todo)))
    print("%d cases in %.0f s, %d at once; PSNR in dB against the clean picture, encoded" % (
        len(rows), time.perf_counter() - t0, args.jobs), file=out)
    print(file=out)
    report(rows, args, out)
    if not args.keep:
        subprocess.run(["rm", "-rf", workdir])


if __name__ == "__main__":
    main()
