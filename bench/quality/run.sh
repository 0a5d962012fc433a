#!/usr/bin/env bash
# The quality benchmark: installs what is missing (scripts/bench-deps.sh), then runs
# bench/quality/quality.py with Debian's python3. Builds nothing; pass --kelvo PATH for a binary
# other than build/release/kelvo.
#   bench/quality/run.sh --quick            # 8 cases, under a minute
#   bench/quality/run.sh --full --jobs 8    # every case
#   bench/quality/run.sh --borders          # blurred, then cropped: mirror against boundary:free
#   bench/quality/run.sh --priors           # point sources, smooth pictures: TV, box, TGV, peers
#   bench/quality/run.sh --linear           # light:linear against the stored values (linear_light.py)
#   bench/quality/run.sh --scientific [--quick] [--jobs N]   # scientific pictures (scientific.py)
#   bench/quality/run.sh --help
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/bench-deps.sh"
kelvo_ensure_bench_deps >&2
script=quality.py
if [ "${1:-}" = "--linear" ]; then
  script=linear_light.py
  shift
  # Ghostscript's ICC profiles give the benchmark its curves other than sRGB.
  kelvo_ensure_deps libgs-common >&2
elif [ "${1:-}" = "--scientific" ]; then
  script=scientific.py
  shift
fi
exec env -u PYTHONPATH -u PYTHONHOME /usr/bin/python3 "$root/bench/quality/$script" "$@"
