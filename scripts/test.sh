#!/usr/bin/env bash
# Builds kelvo twice (optimised, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs the
# whole CTest suite on each. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
kelvo_ensure_deps

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name build =="
  cmake -S "$root" -B "$dir" -DKELVO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $name tests =="
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=ON
echo "All tests passed in both builds."
