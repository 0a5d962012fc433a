#!/usr/bin/env bash
# Batches in fast mode: 50 photographs of 1 MP restored by one kelvo run with outdir:, which
# restores as many at once as it has threads, each on one, against a loop of single runs, one
# picture at a time on all the threads; for PNG and for JPEG output.
#   bench/batch.sh BUILD_DIR [THREADS] [SCRATCH_DIR]
# BUILD_DIR holds kelvo and make_example (any build of the tree). The pictures: the sample
# portrait beside its mirror images (1024 x 1024, colour), blurred by the disk of radius 2 with
# Gaussian noise of 0.01, a different noise for each. Prints the wall-clock seconds of each way.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
threads=${2:-$(nproc)}
scratch=${3:-$(mktemp -d)}
mkdir -p "$scratch/in"
cd "$scratch"
"$build/make_example" tile "$root/examples/astronaut.png" sharp.png
for i in $(seq -w 1 50); do
  [ -e "in/p$i.png" ] || "$build/make_example" blur sharp.png disk:2 0.01 "$((10#$i))" "in/p$i.png"
done
options=(K:disk:2 lambda:500 "fast:$threads")
for type in png jpg; do
  rm -rf out && mkdir out
  batch=$( { /usr/bin/time -f %e "$build/kelvo" quiet "${options[@]}" outdir:out "type:$type" in/*.png; } 2>&1 | tail -1)
  rm -rf out && mkdir out
  loop=$( { /usr/bin/time -f %e sh -c 'b=$1; t=$2; shift 2; for f in in/*.png; do
      n=${f##*/}; "$b" quiet "$@" "$f" "out/${n%.png}.$t" || exit 1; done' sh "$build/kelvo" "$type" "${options[@]}"; } 2>&1 | tail -1)
  echo "$type: outdir: (several at once) $batch s; one at a time on $threads threads $loop s"
done
