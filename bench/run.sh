#!/usr/bin/env bash
# Runs every benchmark against the given build directory and prints the figures.
# Micro-benchmarks are the Google Benchmark programs build/bench/*_bench; load benchmarks are the
# scripts bench/load/*.sh, each given the build directory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"

for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_counters_tabular=true
done

for script in "$here"/load/*.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done
