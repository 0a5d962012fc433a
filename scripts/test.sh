#!/usr/bin/env bash
# Builds kelvo twice (optimised, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs the
# whole CTest suite on each, the Python package's tests among them (in the optimised build also
# its installation by cmake and by pip), then the tests of concurrent restorations under
# ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
kelvo_ensure_deps "${KELVO_PYTHON_DEPS[@]}" "${KELVO_PYTHON_TEST_DEPS[@]}"
# Debian's interpreter, which has numpy (the first python3 on PATH may be another one).
python=${KELVO_PYTHON:-/usr/bin/python3}

jobs=$(nproc 2>/dev/null || echo 2)

# run_suite NAME [cmake options...] [-- "targets" test-regex]: builds everything (or the targets
# named, separated by blanks) and runs every test (or those matching the regex).
run_suite() {
  local name=$1; shift
  local dir="$root/build/$name" target="" regex=""
  local options=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then target=$2; regex=$3; break; fi
    options+=("$1"); shift
  done
  echo "== $name build =="
  cmake -S "$root" -B "$dir" -DKELVO_BUILD_TESTS=ON -DKELVO_WERROR=ON "${options[@]}" >/dev/null
  # shellcheck disable=SC2086 # the targets are words
  cmake --build "$dir" -j "$jobs" ${target:+--target $target}
  echo "== $name tests =="
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${regex:+-R "$regex"})
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$python"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_SANITIZE=ON \
    -DKELVO_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$python"
# Fast mode runs restorations on threads of their own, several at once: the tests of it, of its
# transforms, of its wisdom file, of the range's split and of the second-order prior again under
# ThreadSanitizer, with those of the message handler, which any of those threads may call, the
# batches of the program, which restore several pictures at once, Python threads restoring at
# once, the transfer curves of linear light, which convert a large picture on threads, and the
# stopping rule, Huber-TV and the sparse prior in fast mode.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TSAN=ON \
    -DKELVO_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$python" \
    -- "test_fast test_fastdct test_wisdom test_messages test_range test_tgv test_cli test_light test_stopping test_huber test_sparse _kelvo" \
    '(FastMode|FastDct|Wisdom|MessageHandler|Range\.|Tgv\.|BatchRun|python_threads|Light\.|Stopping\.|Huber\.(EveryPathConverges|TinyEpsilonRestoresAsTv)|SparseStep\.|Sparse\.EveryPathConverges)'
echo "All tests passed in the three builds."
