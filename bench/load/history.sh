#!/usr/bin/env bash
# The request history at scale and under load. On a file of 30 days at 100,000 requests a day
# (seeded and kept by build/bench/history_bench, see there): how long `quorvant history --since 30d`
# takes as a user runs it (the whole process, configuration read included) and how long
# `/history/summary?since=30d` takes over HTTP from a running proxy (aim: both within 100 ms).
# Then whole chat requests on the local-model road at 64 connections through a proxy with history
# off and with history on, in turns, as the yardstick of what recording adds to a request.
#
# Settings: QUORVANT (the program, default BUILD_DIR/quorvant), HISTORY_BENCH_FILE (the seeded
# file, default BUILD_DIR/bench/history-bench.db), RUNS (timed runs of each reader, default 10),
# WRK_DURATION (default 5s), TURNS (off/on pairs, default 2).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
"$here/../scripts/install-deps.sh" bench
build="$(cd "${1:-build}" && pwd)"
quorvant=${QUORVANT:-$build/quorvant}
seeded=${HISTORY_BENCH_FILE:-$build/bench/history-bench.db}
runs=${RUNS:-10}

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# Seeds the file unless it already holds the 30 days (the summary benchmark is the cheapest run).
HISTORY_BENCH_FILE=$seeded "$build/bench/history_bench" --benchmark_filter='BM_Summary/720' > /dev/null

# Prints "min median max" of the given milliseconds, one a line on standard input.
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f %.1f %.1f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
now_ms() { date +%s%3N; }

cat > "$work/cli.yaml" <<CONF
history:
  enabled: true
  path: "$seeded"
CONF
for _ in $(seq "$runs"); do
  started=$(now_ms)
  "$quorvant" -c "$work/cli.yaml" history --since 30d > "$work/table.txt"
  echo $(( $(now_ms) - started ))
done | spread > "$work/cli.ms"
echo "quorvant history --since 30d over $(awk '/^all /{ print $2 }' "$work/table.txt") requests, ms (min median max): $(cat "$work/cli.ms")"

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t "${FAKE_THREADS:-2}" -c 100000000 --max-records 1 > "$work/fake.out" &
pids+=($!)
wait_for_port "$fake_port"

proxy_port=$(free_port)
start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" warn "$(printf 'history:\n  enabled: true\n  path: "%s"' "$seeded")"
reader_pid=$!
pids+=("$reader_pid")
wait_for_port "$proxy_port"
summary_url="http://127.0.0.1:$proxy_port/history/summary?since=30d"
curl -s -o /dev/null "$summary_url"  # the first read warms the file's pages
for _ in $(seq "$runs"); do
  curl -s -o /dev/null -w '%{time_total}\n' "$summary_url" | awk '{ print $1 * 1000 }'
done | spread > "$work/http.ms"
echo "GET /history/summary?since=30d, ms (min median max): $(cat "$work/http.ms")"
kill "$reader_pid"
wait "$reader_pid" 2>/dev/null || true

# The local-model road with history off, then on (a scratch file), in turns on the same fake.
export BODY_FILE="$work/body.json"
chat_body 2 false "$BODY_FILE"
export WRK_CONNECTIONS=64
echo
echo "whole requests to llm.model (2 KB), 64 connections, ${WRK_DURATION:-5s} a row:"
wrk_header
for turn in $(seq "${TURNS:-2}"); do
  for history in off on; do
    extra=""
    [ "$history" = on ] && extra=$(printf 'history:\n  enabled: true\n  path: "%s/load-%s.db"' "$work" "$turn")
    proxy_port=$(free_port)
    start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" warn "$extra"
    proxy_pid=$!
    pids+=("$proxy_pid")
    wait_for_port "$proxy_port"
    WRK_DURATION=1s wrk_figures "http://127.0.0.1:$proxy_port/v1/chat/completions" -s "$here/load/post_body.lua" > /dev/null
    wrk_row "history $history (turn $turn)" "http://127.0.0.1:$proxy_port/v1/chat/completions" -s "$here/load/post_body.lua"
    kill "$proxy_pid"
    wait "$proxy_pid" 2>/dev/null || true
  done
done
