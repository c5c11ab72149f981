#!/usr/bin/env bash
# Runs every benchmark against the given build directory and prints the figures.
# Micro-benchmarks are the Google Benchmark programs build/bench/*_bench; the classifier report
# (build/bench/classifier-report) says where the labelled asks go per assistant and fast
# classifier; load benchmarks are the scripts bench/load/*.sh, each given the build directory.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"

for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_counters_tabular=true
done

echo "== classifier-report"
"$build/bench/classifier-report"

for script in "$here"/load/*.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done
