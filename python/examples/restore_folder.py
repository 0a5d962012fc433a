#!/usr/bin/env python3
"""Restore every picture of a folder on a Dask cluster, with a progress bar.

    python3 restore_folder.py blurry/ restored/ --kernel disk:3 --lam 1000

starts a cluster of worker processes on this machine (LocalCluster, one per processor unless
--workers says otherwise, on the loopback interface) and writes each restored picture under its
own name into the output folder. With --scheduler ADDRESS it runs on that cluster instead
(tcp://host:8786; every worker must see both folders under the same names). Options of
kelvo.restore: --lam (a number or auto), --noise, --boundary, --range, --prior, --max-iter,
--tol, --fast; of the outputs: --jpeg-quality, --depth.
"""
import argparse
import os
import sys

from distributed import Client, LocalCluster, progress

import kelvo.dask

EXTENSIONS = (".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".fits", ".fit")


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("input", help="folder of BMP, JPEG, PNG, TIFF, PGM/PPM or FITS pictures")
    parser.add_argument("output", help="folder for the restored pictures (made if missing)")
    parser.add_argument("--kernel", default="disk:0", help="disk:<r>, gaussian:<s> or a kernel file")
    parser.add_argument("--lam", default="20", help='fidelity weight, or "auto"')
    parser.add_argument("--noise", default="gaussian", choices=["gaussian", "laplace", "poisson"])
    parser.add_argument("--boundary", default="mirror", choices=["mirror", "free"])
    parser.add_argument("--max-iter", type=int, default=140)
    parser.add_argument("--tol", type=float, default=1e-3)
    parser.add_argument("--fast", action="store_true", help="fast mode, one thread a worker")
    parser.add_argument("--range", help="hold the results to lo,hi (0,1 or 0,inf)")
    parser.add_argument("--prior", default="tv", choices=["tv", "tgv"],
                        help="total variation, or second-order TGV for smooth pictures")
    parser.add_argument("--jpeg-quality", type=int, default=85)
    parser.add_argument("--depth", type=int, choices=[8, 16, 32], help="output bits per sample")
    parser.add_argument("--scheduler", help="address of a running cluster's scheduler")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster")
    return parser.parse_args(argv)


def main(argv=None):
    args = arguments(argv)
    names = sorted(n for n in os.listdir(args.input) if n.lower().endswith(EXTENSIONS))
    os.makedirs(args.output, exist_ok=True)
    options = dict(lam=args.lam if args.lam == "auto" else float(args.lam), noise=args.noise,
                   boundary=args.boundary, max_iter=args.max_iter, tol=args.tol, prior=args.prior)
    if args.fast:
        options.update(fast=True, threads=1)
    if args.range:
        options["bounds"] = tuple(float(bound) for bound in args.range.split(","))
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        # Exact mode restores one picture at a time per process: processes, one thread each.
        # Every server of the cluster, the HTTP ones too, listens on the loopback interface only.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address="127.0.0.1:0",
                               worker_dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        futures = kelvo.dask.restore_files(
            [os.path.join(args.input, n) for n in names], [os.path.join(args.output, n) for n in names],
            args.kernel, client=client, jpeg_quality=args.jpeg_quality, depth=args.depth, **options)
        progress(futures)
        print()
        written = client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("Restored %d pictures into %s." % (len(written), args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
