"""The README's border pictures: a photograph blurred before it was cropped, restored with
mirrored borders and with boundary:free.

scikit-image's `camera` (512 x 512, CC0, Lav Varshney) is blurred with mirrored borders by the
15-pixel fading stroke of the border cases (stroke:15@20), cropped by 56 pixels on every side to
400 x 400, and given Gaussian noise of 2 grey levels. Each method is restored at every lambda of
a coarse grid (powers of two from 256 to 16384) and with lambda:auto; the best lambda by the PSNR
of the whole crop wins. The top-left 128 x 128 corner of the observation and of each best result,
shown at twice its size, goes to doc/border-{blurred,mirror,free}.png (with --write), and a table
of the PSNRs to stdout.

    bench/quality/border_example.py [--kelvo build/release/kelvo] [--write]

Run with Debian's /usr/bin/python3 (numpy, SciPy, scikit-image, PIL), as bench/quality/run.sh
does; it builds nothing.
"""
import argparse
import os
import sys
import tempfile

import numpy as np
import skimage.data
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality as q  # noqa: E402

MARGIN = 56
CORNER = 128
LAMBDAS = [2.0 ** k for k in range(8, 15)]
KERNEL = "stroke:15@20"


def corner(a):
    c = a[:CORNER, :CORNER]
    return np.kron(c, np.ones((2, 2), dtype=c.dtype))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kelvo", default=os.path.join(q.ROOT, "build", "release", "kelvo"))
    ap.add_argument("--write", action="store_true", help="write the pictures into doc/")
    args = ap.parse_args()

    big = skimage.data.camera()
    m = MARGIN
    blurred = q.blur_mirrored(big.astype(np.float64) / 255, q.KERNELS[KERNEL]())[m:-m, m:-m]
    clean = big[m:-m, m:-m].copy()
    observed = q.add_noise(blurred, (q.G, 2), 20261224)

    rows, best = [], {}
    with tempfile.TemporaryDirectory(prefix="kelvo-border-") as d:
        karg = q.kelvo_kernel_arg(KERNEL, d)
        inp = os.path.join(d, "observed.png")
        q.write_png(inp, observed)
        for method in ("mirror", "free"):
            extra = ["boundary:" + method]
            for lam in [q.lambda_text(v) for v in LAMBDAS] + ["auto"]:
                out = os.path.join(d, "%s-%s.png" % (method, lam))
                ok, _, err = q.run_kelvo(args.kelvo, karg, lam, q.G, inp, out, extra, cwd=d)
                if not ok:
                    sys.exit("kelvo failed: %s" % q.last_line(err))
                result = q.read_png(out).astype(np.float64) / 255
                whole, inner, frame = q.psnr_parts(result, clean, q.FRAME)
                top = q.psnr(corner(result), corner(clean))
                rows.append((method, lam, whole, inner, frame, top, q.iterations(err)))
                if lam != "auto" and (method not in best or whole > best[method][0]):
                    best[method] = (whole, lam, q.read_png(out))

    print("| method | lambda | whole dB | interior dB | frame dB | corner dB | iterations |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for method, lam, whole, inner, frame, top, it in rows:
        mark = "**" if lam == best[method][1] else ""
        print("| %s | %s%s%s | %.2f | %.2f | %.2f | %.2f | %s |"
              % (method, mark, lam, mark, whole, inner, frame, top, it))
    print("\nobservation: whole %.2f dB, corner %.2f dB"
          % (q.psnr(observed.astype(np.float64) / 255, clean),
             q.psnr(corner(observed.astype(np.float64) / 255), corner(clean))))
    if args.write:
        doc = os.path.join(q.ROOT, "doc")
        Image.fromarray(corner(observed)).save(os.path.join(doc, "border-blurred.png"))
        for method in ("mirror", "free"):
            Image.fromarray(corner(best[method][2])).save(
                os.path.join(doc, "border-%s.png" % method))
        print("wrote doc/border-blurred.png, doc/border-mirror.png, doc/border-free.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
