#!/usr/bin/env bash
# Installs what is missing, builds an optimised kelvo and restores the sample picture in linear
# light (it was blurred there, as a camera blurs), once with the lambda that suits it and once with
# the lambda kelvo chooses itself:
# examples/astronaut-blurry.png -> examples/astronaut-restored.png, examples/astronaut-auto.png
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
kelvo_ensure_deps

build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kelvo

input="$root/examples/astronaut-blurry.png"
output="$root/examples/astronaut-restored.png"
echo "Restoring $input"
"$build/kelvo" K:disk:3 light:linear lambda:1000 "$input" "$output"
echo "Wrote $output"
auto="$root/examples/astronaut-auto.png"
echo "Restoring $input with lambda:auto"
"$build/kelvo" K:disk:3 light:linear lambda:auto "$input" "$auto"
echo "Wrote $auto"
