#!/usr/bin/env bash
# The proxy's resident memory under model names that clients make up: 5,000 distinct names, then
# 100 names of 100 KB, then both again with new names, half of the requests streamed; then 100
# scrapes of /metrics. After each phase it prints the proxy's resident memory (VmRSS) and its peak
# so far (VmHWM), the size of the /stats answer and of one /metrics scrape, how many models /stats
# lists and whether it shows "per_model_other", and the answers that were not 200. The requests
# take the bypass road to the fake model server, 8 curl processes at a time on keep-alive
# connections; the proxy logs at info to /dev/null, as a user runs it.
#
# Settings: QUORVANT (the program, default BUILD_DIR/quorvant), NAMES (default 5000), LONG_NAMES
# (default 100), LONG_KB (default 100), CLIENTS (default 8).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
build="$(cd "${1:-build}" && pwd)"
quorvant=${QUORVANT:-$build/quorvant}
names=${NAMES:-5000}
long_names=${LONG_NAMES:-100}
long_kb=${LONG_KB:-100}
clients=${CLIENTS:-8}

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t 2 --max-records 1 > "$work/fake.out" &
pids+=($!)
wait_for_port "$fake_port"
proxy_port=$(free_port)
start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" info "$(printf 'observability:\n  metrics: true')"
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_port "$proxy_port"
url="http://127.0.0.1:$proxy_port"

# Writes the curl configurations of COUNT requests naming "PREFIX-<n>" padded to NAME_BYTES (0: no
# padding), one file per client; odd requests are streamed.
# Usage: write_requests PREFIX COUNT NAME_BYTES
write_requests() {
  local prefix=$1 count=$2 name_bytes=$3 i model stream padding="" body
  [ "$name_bytes" -gt 0 ] && padding=$(head -c "$name_bytes" /dev/zero | tr '\0' n)
  rm -f "$work"/client-*.cfg
  for ((i = 0; i < count; i++)); do
    model="$prefix-$i"
    [ -n "$padding" ] && model="$model-${padding:${#model}+1}"
    stream=false
    [ $((i % 2)) -eq 1 ] && stream=true
    body="$work/body-$prefix-$i.json"
    printf '{"model":"%s","stream":%s,"messages":[{"role":"user","content":"hi"}]}' "$model" "$stream" > "$body"
    # Options after "next" belong to the next request only.
    [ -e "$work/client-$((i % clients)).cfg" ] && echo next >> "$work/client-$((i % clients)).cfg"
    printf 'url = "%s/v1/chat/completions"\nheader = "content-type: application/json"\nheader = "x-quorvant-bypass: true"\ndata-binary = "@%s"\noutput = /dev/null\nwrite-out = "%%{http_code}\\n"\n' \
      "$url" "$body" >> "$work/client-$((i % clients)).cfg"
  done
}

# Sends what `write_requests` wrote; prints the number of answers that were not 200.
send_requests() {
  local file senders=()
  for file in "$work"/client-*.cfg; do
    curl -s -K "$file" > "$file.codes" &
    senders+=($!)
  done
  wait "${senders[@]}"
  cat "$work"/client-*.cfg.codes | grep -vc '^200$' || true
  rm -f "$work"/body-*.json
}

sent=0
row() {
  local phase=$1 failed=$2 stats metrics_bytes listed other rss hwm
  stats=$(curl -s "$url/stats")
  metrics_bytes=$(curl -s "$url/metrics" | wc -c)
  # Every entry of "per_model" has "stream_requests", as do "llm", "remote" and "per_model_other".
  listed=$(grep -o '"stream_requests":' <<< "$stats" | wc -l)
  other=no
  if grep -q '"per_model_other"' <<< "$stats"; then other=yes; listed=$((listed - 1)); fi
  listed=$((listed - 2))
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$proxy_pid/status")
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$proxy_pid/status")
  printf "%-30s %9d %10d %10d %12d %14d %7d %6s %8d\n" "$phase" "$sent" "$rss" "$hwm" "${#stats}" "$metrics_bytes" \
    "$listed" "$other" "$failed"
}

echo "quorvant: $quorvant; names of ${long_kb} KB are $((long_kb * 1024)) bytes; $clients clients"
printf "%-30s %9s %10s %10s %12s %14s %7s %6s %8s\n" "phase" "requests" "RSS KiB" "peak KiB" "/stats bytes" \
  "/metrics bytes" "models" "other" "not 200"
row "started" 0
for round in 1 2; do
  write_requests "r$round-model" "$names" 0
  failed=$(send_requests)
  sent=$((sent + names))
  row "$names names (round $round)" "$failed"
  write_requests "r$round-long" "$long_names" $((long_kb * 1024))
  failed=$(send_requests)
  sent=$((sent + long_names))
  row "$long_names names of $long_kb KB (round $round)" "$failed"
done
for ((i = 0; i < 100; i++)); do curl -s -o /dev/null "$url/metrics"; done
row "100 /metrics scrapes" 0
