#!/usr/bin/env bash
# Runs every benchmark binary of the build; each prints its own ratios.
set -euo pipefail
build=${1:-build}
for bench in "$build"/bench_*; do
  [[ -x $bench ]] || continue
  echo "== ${bench##*/}"
  "$bench" --benchmark_min_time=0.2
done
