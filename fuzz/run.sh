#!/usr/bin/env bash
# Runs fuzz targets built in BUILD_DIR (default build-fuzz), each for FUZZ_SECONDS (default 60).
#
#   fuzz/run.sh [BUILD_DIR] [name...]     names: request_reader sse_scanner config_reader
#                                                classification_answer messages_request messages_answer
#                                                (default: all, one after another)
#
# Each target works on fuzz/out/<name>/corpus, a scratch corpus that starts as a copy of the seeds in
# fuzz/corpus/<name>/ and keeps what it grows between runs (delete fuzz/out/ to start afresh; it is
# never committed). Crashing inputs land in fuzz/out/<name>/ as crash-*, leak-*, timeout-* files,
# the full log in fuzz/out/<name>/log. Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-fuzz}
[ $# -gt 0 ] && shift
seconds=${FUZZ_SECONDS:-60}
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(request_reader sse_scanner config_reader classification_answer messages_request messages_answer)

failed=()
for name in "${names[@]}"; do
  fuzzer="$build_dir/fuzz/fuzz_$name"
  [ -x "$fuzzer" ] || { echo "fuzz: no target $fuzzer (run make fuzz)" >&2; exit 2; }
  work="fuzz/out/$name"
  mkdir -p "$work/corpus"
  for seed in "fuzz/corpus/$name"/*; do
    [ -e "$work/corpus/${seed##*/}" ] || cp "$seed" "$work/corpus/"
  done
  echo "fuzz: $name for ${seconds}s"
  status=0
  # A hang of seconds on one input is a fault here; so is a run that grows past 2 GB.
  LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/dict/$name.dict" -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+\s+DONE' "$work/log" | sed "s/^/  /" || true
  echo "  corpus: $(ls "$work/corpus" | wc -l) inputs"
  if [ $status -ne 0 ]; then
    echo "fuzz: $name FAILED (status $status); see $work/log" >&2
    grep -E '^==[0-9]+==ERROR|SUMMARY|check failed' "$work/log" | head -5 >&2 || true
    failed+=("$name")
  fi
done

[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]}" >&2; exit 1; }
