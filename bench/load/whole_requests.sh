#!/usr/bin/env bash
# The proxy's overhead on whole (non-streamed) chat requests, all in one run against the same fake
# model server: the bypass road and the local-model road of quorvant, beside the same requests
# straight to the fake and through nginx proxy_pass (keep-alive upstream) as the yardstick of a
# plain reverse proxy. Small (2 KB) and large (200 KB) bodies, 1 and 64 connections: requests/s,
# p50 and p99 latency, the p50 and p99 added over the direct calls, and the CPU time the proxy (or
# nginx, master and workers) spent per 1,000 requests, read from /proc before and after each row.
#
# Settings: WRK_DURATION (default 5s), FAKE_THREADS (default 2), PROXY_LOG_LEVEL (default info, as
# a user runs it), SIZES ("2 200", in KB), CONNECTIONS ("1 64").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
build="$(cd "${1:-build}" && pwd)"

sizes=${SIZES:-"2 200"}
connections=${CONNECTIONS:-"1 64"}
export WRK_THREADS=1
ticks_per_second=$(getconf CLK_TCK)

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A chat request of about `kb` kilobytes: a system message and a user message of code lines with
# quotes and line breaks, so that reading and writing it meets escapes as real requests do.
make_body() {
  local kb=$1 file=$2 line text=""
  line='    if (value > limit) { return \"too large\"; }  // keep the old behaviour\n'
  while [ $(( ${#text} + 200 )) -lt $((kb * 1024)) ]; do text+="$line"; done
  printf '{"model":"bench-local","messages":[{"role":"system","content":"You are a careful coding assistant."},{"role":"user","content":"%s"}],"temperature":0.2,"max_tokens":256}' "$text" > "$file"
}

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t "${FAKE_THREADS:-2}" -c 100000000 --max-records 1 > "$work/fake.out" &
pids+=($!)
wait_for_port "$fake_port"

proxy_port=$(free_port)
cat > "$work/quorvant.yaml" <<CONF
server:
  bind: "127.0.0.1:$proxy_port"
  upstream-url: "http://127.0.0.1:$fake_port/v1"
llm:
  endpoint: "http://127.0.0.1:$fake_port/v1/chat/completions"
  model: "bench-local"
logging:
  level: ${PROXY_LOG_LEVEL:-info}
CONF
NO_COLOR=1 "$build/quorvant" -c "$work/quorvant.yaml" > /dev/null &
proxy_pid=$!
pids+=("$proxy_pid")

# Bodies stay in memory (a larger buffer than the default, which would spill 200 KB to a file).
nginx_port=$(free_port)
start_nginx "$work" "$nginx_port" \
  "location / { proxy_pass http://fake; proxy_http_version 1.1; proxy_set_header Connection \"\"; client_body_buffer_size 512k; client_max_body_size 4m; }" \
  "upstream fake { server 127.0.0.1:$fake_port; keepalive 64; }"
nginx_master=$!
pids+=("$nginx_master")
wait_for_port "$proxy_port"
nginx_processes=("$nginx_master" $(pgrep -P "$nginx_master"))

direct_url="http://127.0.0.1:$fake_port/v1/chat/completions"
nginx_url="http://127.0.0.1:$nginx_port/v1/chat/completions"
proxy_url="http://127.0.0.1:$proxy_port/v1/chat/completions"
script="$here/load/post_body.lua"

# Usage: measure LABEL URL BYPASS PROCESSES...; prints "rps p50 p99 cpu_ms_per_1k".
measure() {
  local label=$1 url=$2 bypass=$3
  shift 3
  local before after rps p50 p99 requests bad
  before=$(cpu_ticks "$@")
  read -r rps p50 p99 requests bad < <(BYPASS=$bypass wrk_figures "$url" -s "$script")
  after=$(cpu_ticks "$@")
  [ "$bad" -gt 0 ] && echo "warning: $label answered $bad requests with a status other than 2xx" >&2
  local cpu="-"
  [ "$#" -gt 0 ] && [ "$requests" -gt 0 ] &&
    cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.1f", t * 1000 / hz * 1000 / n }')
  echo "$rps $p50 $p99 $cpu"
}

echo "fake model: ${FAKE_THREADS:-2} threads; quorvant: $(nproc) threads, logging at ${PROXY_LOG_LEVEL:-info};" \
  "nginx: $(( ${#nginx_processes[@]} - 1 )) workers; wrk: 1 thread, ${WRK_DURATION:-5s} per row, keep-alive"
printf "%-6s %5s  %-22s %10s %9s %9s %9s %9s %12s\n" body conns target "requests/s" "p50 us" "p99 us" "+p50 us" \
  "+p99 us" "cpu ms/1k"
summary=()
for kb in $sizes; do
  export BODY_FILE="$work/body-$kb.json"
  make_body "$kb" "$BODY_FILE"
  for conns in $connections; do
    export WRK_CONNECTIONS=$conns
    # A short warm-up fills the connection pools.
    WRK_DURATION=1s wrk_figures "$proxy_url" -s "$script" > /dev/null
    WRK_DURATION=1s wrk_figures "$nginx_url" -s "$script" > /dev/null
    declare -A rps=() p50=() p99=() cpu=()
    for target in direct nginx bypass local-model; do
      case $target in
        direct) figures=$(measure "$target" "$direct_url" 0) ;;
        nginx) figures=$(measure "$target" "$nginx_url" 0 "${nginx_processes[@]}") ;;
        bypass) figures=$(measure "$target" "$proxy_url" 1 "$proxy_pid") ;;
        local-model) figures=$(measure "$target" "$proxy_url" 0 "$proxy_pid") ;;
      esac
      read -r rps[$target] p50[$target] p99[$target] cpu[$target] <<<"$figures"
      label=$target
      [ "$target" = bypass ] && label="quorvant bypass"
      [ "$target" = local-model ] && label="quorvant llm.model"
      [ "$target" = nginx ] && label="nginx proxy_pass"
      printf "%-6s %5s  %-22s %10s %9s %9s %9s %9s %12s\n" "${kb}KB" "$conns" "$label" "${rps[$target]}" \
        "${p50[$target]}" "${p99[$target]}" "$(( p50[$target] - p50[direct] ))" "$(( p99[$target] - p99[direct] ))" \
        "${cpu[$target]}"
    done
    for road in bypass local-model; do
      summary+=("$(awk -v kb="$kb" -v c="$conns" -v road="$road" \
        -v a50=$(( p50[$road] - p50[direct] )) -v n50=$(( p50[nginx] - p50[direct] )) \
        -v a99=$(( p99[$road] - p99[direct] )) -v n99=$(( p99[nginx] - p99[direct] )) \
        -v qc="${cpu[$road]}" -v nc="${cpu[nginx]}" -v qr="${rps[$road]}" -v nr="${rps[nginx]}" 'BEGIN {
          printf "%5sKB %2s conns %-12s added p50 %5d vs %5d us, added p99 %6d vs %6d us, cpu %6s vs %6s ms/1k, req/s %.2f of nginx",
            kb, c, road, a50, n50, a99, n99, qc, nc, qr / nr }')")
    done
  done
done
echo
echo "quorvant beside nginx (aims: added p50 and p99 and cpu no larger, req/s at 64 connections at least nginx's):"
printf '%s\n' "${summary[@]}"
