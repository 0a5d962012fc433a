#!/usr/bin/env bash
# Installs the Debian packages that the quality benchmark (bench/quality/) needs, besides what
# building kelvo needs: Debian's own Python 3 with numpy, SciPy, scikit-image (which also ships
# the test pictures) and PIL. Runs apt-get as root; otherwise prints the apt-get line to run.
# Usable as a command or sourced (`kelvo_ensure_bench_deps`).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"

kelvo_ensure_bench_deps() {
  kelvo_ensure_deps python3 python3-numpy python3-scipy python3-skimage python3-pil
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  kelvo_ensure_bench_deps
fi
