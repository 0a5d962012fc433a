#!/usr/bin/python3
"""Compares the lambda:auto runs of two quality benchmark runs case by case.

    bench/quality/run.sh --full --json tv.json
    bench/quality/run.sh --full --auto-arg prior:auto --json auto.json
    bench/quality/compare_auto.py tv.json auto.json

Prints, per noise model and over all cases, the median, worst and best difference of the second
run's auto PSNR minus the first's, and how many cases lose more than 0.05 dB, then the cases of
the largest losses. Both files must come from the same cases (the same pictures, seeds, kelvo
grid); a case in one file only is skipped and counted.
"""

import json
import statistics
import sys


def autos(path):
    with open(path) as f:
        data = json.load(f)
    rows = data["results"] if isinstance(data, dict) else data
    return {r["id"]: r for r in rows if r.get("auto")}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a, b = autos(sys.argv[1]), autos(sys.argv[2])
    common = sorted(set(a) & set(b))
    if not common:
        sys.exit("The two files have no case with an auto run in common.")
    rows = [(i, a[i]["noise"][0], b[i]["auto"]["psnr"] - a[i]["auto"]["psnr"],
             b[i]["auto"]["time"] / a[i]["auto"]["time"]) for i in common]
    print("| noise | cases | median dB | worst dB | best dB | lose > 0.05 dB | median time ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for model in sorted({r[1] for r in rows}) + ["all"]:
        rs = [r for r in rows if model in ("all", r[1])]
        d = [r[2] for r in rs]
        print("| %s | %d | %+.3f | %+.2f | %+.2f | %d | %.2f |"
              % (model, len(rs), statistics.median(d), min(d), max(d),
                 sum(x < -0.05 for x in d), statistics.median(r[3] for r in rs)))
    skipped = len(set(a) ^ set(b))
    if skipped:
        print("\n%d cases are in one file only, skipped." % skipped)
    worst = sorted(rows, key=lambda r: r[2])[:5]
    print("\nLargest losses: " + "; ".join("%s %+.2f dB" % (r[0], r[2]) for r in worst))


if __name__ == "__main__":
    main()
