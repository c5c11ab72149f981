#!/usr/bin/env bash
# Throughput and latency of /health and /stats, beside a static nginx location answering the same
# body in the same run as the yardstick.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
build="$(cd "${1:-build}" && pwd)"

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

proxy_port=$(free_port)
nginx_port=$(free_port)
cat > "$work/quorvant.yaml" <<CONF
server:
  bind: "127.0.0.1:$proxy_port"
logging:
  level: warn
CONF
"$build/quorvant" -c "$work/quorvant.yaml" > "$work/quorvant.out" &
pids+=($!)
start_nginx "$work" "$nginx_port" \
  "location = /health { default_type application/json; return 200 '{\"service\":\"quorvant\",\"status\":\"healthy\",\"version\":\"0.1.0\"}'; }"
pids+=($!)
wait_for_port "$proxy_port"

echo "wrk: ${WRK_THREADS:-1} thread, ${WRK_CONNECTIONS:-64} connections, ${WRK_DURATION:-5s} per row, keep-alive"
wrk_header
nginx_row=$(wrk_row "nginx static location" "http://127.0.0.1:$nginx_port/health")
health_row=$(wrk_row "quorvant /health" "http://127.0.0.1:$proxy_port/health")
stats_row=$(wrk_row "quorvant /stats" "http://127.0.0.1:$proxy_port/stats")
printf "%s\n%s\n%s\n" "$nginx_row" "$health_row" "$stats_row"
awk -v n="$nginx_row" -v h="$health_row" -v s="$stats_row" 'BEGIN {
  split(n, a, /  +/); split(h, b, /  +/); split(s, c, /  +/);
  printf "ratio of requests/s to nginx: /health %.2f, /stats %.2f\n", b[2] / a[2], c[2] / a[2] }'
