#!/usr/bin/env bash
# Streamed chat completions through the proxy's streaming road versus straight to the fake model
# server, in the same run: time to first and last byte, the proxy's CPU time per 1,000 streamed
# requests, and its resident memory per open stream with many slow streams open at once.
#
# The chat route is driven through build/bench/stream-proxy, which serves the streaming road
# behind a bench-only chat route (see its source); everything behind that route is the proxy's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
build="$(cd "${1:-build}" && pwd)"
# Its two programs are outside the default build, so a plain build leaves them as they were.
cmake --build "$build" --target stream-proxy stream-load > /dev/null

requests=${STREAM_REQUESTS:-2000}
streams=${STREAM_HELD:-1000}
ulimit -n 16384 2>/dev/null || true

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t 1 --max-records 16 > "$work/fake.out" &
fake_pid=$!
pids+=("$fake_pid")
wait_for_port "$fake_port"

proxy_port=$(free_port)
"$build/bench/stream-proxy" ${STREAM_PROXY_ARGS:-} -b "127.0.0.1:$proxy_port" -u "http://127.0.0.1:$fake_port/v1" > "$work/proxy.out" &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_port "$proxy_port"

# The yardstick: nginx relaying the same streams unbuffered over kept-alive upstream connections.
nginx_port=$(free_port)
start_nginx "$work" "$nginx_port" \
  "location / { proxy_pass http://fake; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off; }" \
  "upstream fake { server 127.0.0.1:$fake_port; keepalive 64; }"
pids+=($!)

echo "proxy: $(nproc) worker threads, logging at info; fake model: 1 thread; nginx: $(nproc) workers, unbuffered"
"$build/bench/stream-load" --proxy "http://127.0.0.1:$proxy_port" --direct "http://127.0.0.1:$fake_port" \
  --yardstick "http://127.0.0.1:$nginx_port" --proxy-pid "$proxy_pid" --fake-pid "$fake_pid" \
  -n "$requests" -s "$streams"
