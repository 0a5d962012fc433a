"""The README's prior pictures: a smooth picture blurred and noisy, restored with total variation
and with the second-order prior (prior:tgv).

The benchmark's synthetic `gradient` (a ramp with broad hills and small bumps, 256 x 256, made by
quality.py) is blurred by gaussian:1.5 with mirrored borders and given Gaussian noise of 2 grey
levels. Each prior is restored at every lambda of a grid (powers of the square root of two from
16 to 2048); the best lambda by the PSNR of the whole picture wins. A 96 x 96 crop of the
observation and of each best result, with its contrast stretched four times about the crop's mean
so that the terraces show, at twice its size, goes to doc/prior-{blurred,tv,tgv}.png (with
--write), and a table of the PSNRs to stdout.

    bench/quality/prior_example.py [--kelvo build/release/kelvo] [--write]

Run with Debian's /usr/bin/python3 (numpy, SciPy, scikit-image, PIL), as bench/quality/run.sh
does; it builds nothing.
"""
import argparse
import os
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality as q  # noqa: E402

KERNEL = "gaussian:1.5"
LAMBDAS = [2.0 ** (k / 2) for k in range(8, 23)]
CROP = (slice(96, 192), slice(32, 128))
STRETCH = 4.0


def shown(a8, mean):
    c = a8[CROP].astype(np.float64)
    c = np.clip(np.rint(mean + STRETCH * (c - mean)), 0, 255).astype(np.uint8)
    return np.kron(c, np.ones((2, 2), dtype=np.uint8))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kelvo", default=os.path.join(q.ROOT, "build", "release", "kelvo"))
    ap.add_argument("--write", action="store_true", help="write the pictures into doc/")
    args = ap.parse_args()

    clean = q.PICTURES["gradient"]()
    observed = q.degrade(clean, q.KERNELS[KERNEL](), (q.G, 2), 20261224)
    best = {}
    with tempfile.TemporaryDirectory(prefix="kelvo-prior-") as d:
        karg = q.kelvo_kernel_arg(KERNEL, d)
        inp = os.path.join(d, "observed.png")
        q.write_png(inp, observed)
        for prior in ("tv", "tgv"):
            for lam in [q.lambda_text(v) for v in LAMBDAS]:
                out = os.path.join(d, "%s-%s.png" % (prior, lam))
                ok, _, err = q.run_kelvo(args.kelvo, karg, lam, q.G, inp, out, ["prior:" + prior], cwd=d)
                if not ok:
                    sys.exit("kelvo failed: %s" % q.last_line(err))
                result = q.read_png(out)
                score = q.psnr(result.astype(np.float64) / 255, clean)
                if prior not in best or score > best[prior][0]:
                    best[prior] = (score, lam, result, q.iterations(err))

    print("| prior | best lambda | PSNR dB | iterations |")
    print("|---|---:|---:|---:|")
    for prior in ("tv", "tgv"):
        score, lam, _, it = best[prior]
        print("| %s | %s | %.2f | %s |" % (prior, lam, score, it))
    print("\nobservation: %.2f dB" % q.psnr(observed.astype(np.float64) / 255, clean))
    if args.write:
        doc = os.path.join(q.ROOT, "doc")
        mean = float(clean[CROP].mean())
        Image.fromarray(shown(observed, mean)).save(os.path.join(doc, "prior-blurred.png"))
        for prior in ("tv", "tgv"):
            Image.fromarray(shown(best[prior][2], mean)).save(os.path.join(doc, "prior-%s.png" % prior))
        Image.fromarray(shown(clean, mean)).save(os.path.join(doc, "prior-sharp.png"))
        print("wrote doc/prior-blurred.png, doc/prior-tv.png, doc/prior-tgv.png, doc/prior-sharp.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
