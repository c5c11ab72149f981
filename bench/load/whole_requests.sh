#!/usr/bin/env bash
# The proxy's overhead on chat requests, all in one run against the same fake model server:
# quorvant's bypass road, local-model road and streamed road, and the Anthropic Messages front's
# road to the service (`/v1/messages`, whole and streamed, the same text as a Messages request, to
# the fake's Messages API) beside the same chat requests straight to
# the fake and through nginx proxy_pass (keep-alive upstream, as many worker processes as quorvant
# has threads) as the yardstick of a plain reverse proxy. Bodies of 2, 20 and 200 KB at 1 and 64
# connections, and a real assistant's request (the size "claude"): the recorded Claude Code
# request (tests/data/claude_code_request.json, 50 KB) on the Messages front as it came, and on
# the chat front as the chat request the proxy translates it into. Each row prints requests/s, p50
# and p99 latency, the p50 and p99 added over the direct calls of the same kind (whole or
# streamed), the CPU time the proxy (or nginx, master and workers) spent per request, its peak
# resident memory during the row, and the system calls it made per request (counted by
# `strace -c -f` in a separate, shorter pass, since tracing slows it).
#
# Settings: QUORVANT (the program, default BUILD_DIR/quorvant), WRK_DURATION (default 5s),
# STRACE_DURATION (default 2s; 0 skips the count), FAKE_THREADS (default 2), PROXY_LOG_LEVEL
# (default info, as a user runs it), SIZES ("2 20 200 claude", in KB), CONNECTIONS ("1 64"),
# ROADS ("whole streamed").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
"$here/../scripts/install-deps.sh" bench
build="$(cd "${1:-build}" && pwd)"
quorvant=${QUORVANT:-$build/quorvant}
to_chat=$build/bench/messages-to-chat
[ -x "$to_chat" ] || cmake --build "$build" --target messages-to-chat > /dev/null
recorded="$here/../tests/data/claude_code_request.json"

sizes=${SIZES:-"2 20 200 claude"}
connections=${CONNECTIONS:-"1 64"}
roads=${ROADS:-"whole streamed"}
strace_duration=${STRACE_DURATION:-2s}
export WRK_THREADS=1
ticks_per_second=$(getconf CLK_TCK)
threads=$(nproc)

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The same text as a Messages request; no fast-local keyword in it, so it takes the road to the
# service.
make_messages_body() {
  local kb=$1 stream=$2 file=$3 line text=""
  line='    if (value > limit) { return \"too large\"; }  // keep the old behaviour\n'
  while [ $(( ${#text} + 200 )) -lt $((kb * 1024)) ]; do text+="$line"; done
  printf '{"model":"bench-remote","max_tokens":256,"system":"You are a careful coding assistant.","messages":[{"role":"user","content":[{"type":"text","text":"%s"}]}],"temperature":0.2,"stream":%s}' "$text" "$stream" > "$file"
}

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t "${FAKE_THREADS:-2}" -c 100000000 --max-records 1 > "$work/fake.out" &
pids+=($!)
wait_for_port "$fake_port"

# The streamed requests name a model other than the local one, so they take the remote stream.
proxy_port=$(free_port)
start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" "${PROXY_LOG_LEVEL:-info}" \
  "$(printf 'anthropic:\n  enabled: true\n  upstream-url: "http://127.0.0.1:%s"' "$fake_port")"
proxy_pid=$!
pids+=("$proxy_pid")

nginx_port=$(free_port)
NGINX_WORKERS=$threads start_nginx_proxy "$work" "$nginx_port" "$fake_port"
nginx_master=$!
pids+=("$nginx_master")
wait_for_port "$proxy_port"
sleep 0.2
nginx_processes=("$nginx_master" $(pgrep -P "$nginx_master"))
idle_rss=$(peak_rss_kib "$proxy_pid")

direct_url="http://127.0.0.1:$fake_port/v1/chat/completions"
nginx_url="http://127.0.0.1:$nginx_port/v1/chat/completions"
proxy_url="http://127.0.0.1:$proxy_port/v1/chat/completions"
messages_url="http://127.0.0.1:$proxy_port/v1/messages"
script="$here/load/post_body.lua"

# System calls per request of the given processes (all their threads), over a short run of its own.
# Usage: syscalls_per_request URL BYPASS PROCESSES...
syscalls_per_request() {
  local url=$1 bypass=$2
  shift 2
  [ "$strace_duration" = 0 ] && { echo "-"; return; }
  local attach=() pid requests calls
  for pid in "$@"; do attach+=(-p "$pid"); done
  strace -c -f -q -o "$work/strace.out" "${attach[@]}" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  read -r _ _ _ requests _ < <(BYPASS=$bypass WRK_DURATION=$strace_duration wrk_figures "$url" -s "$script")
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.out")
  awk -v c="${calls:-0}" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f", c / n; else print "-" }'
}

# Usage: measure LABEL URL BYPASS PROCESSES...
# Prints "rps p50 p99 cpu_us_per_request peak_rss_mib syscalls_per_request".
measure() {
  local label=$1 url=$2 bypass=$3
  shift 3
  local before after rps p50 p99 requests bad cpu="-" rss="-" calls="-"
  [ "$#" -gt 0 ] && reset_peak_rss "$@"
  before=$(cpu_ticks "$@")
  read -r rps p50 p99 requests bad < <(BYPASS=$bypass wrk_figures "$url" -s "$script")
  after=$(cpu_ticks "$@")
  [ "$bad" -gt 0 ] && echo "warning: $label answered $bad requests with a status other than 2xx" >&2
  if [ "$#" -gt 0 ]; then
    [ "$requests" -gt 0 ] &&
      cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.1f", t * 1000000 / hz / n }')
    rss=$(awk -v k="$(peak_rss_kib "$@")" 'BEGIN { printf "%.1f", k / 1024 }')
    calls=$(syscalls_per_request "$url" "$bypass" "$@")
  fi
  echo "$rps $p50 $p99 $cpu $rss $calls"
}

row_format="%-7s %5s  %-24s %10s %8s %8s %8s %8s %9s %9s %9s\n"
echo "fake model: ${FAKE_THREADS:-2} threads; quorvant: $threads threads, logging at ${PROXY_LOG_LEVEL:-info};" \
  "nginx: $(( ${#nginx_processes[@]} - 1 )) workers; wrk: 1 thread, ${WRK_DURATION:-5s} per row, keep-alive;" \
  "system calls over ${strace_duration} per row under strace"
echo "quorvant idle resident memory: $(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
printf "$row_format" body conns target "requests/s" "p50 us" "p99 us" "+p50 us" "+p99 us" "cpu us/req" "peak MiB" \
  "calls/req"
summary=()
for kb in $sizes; do
  for road in $roads; do
    stream=false
    [ "$road" = streamed ] && stream=true
    export BODY_FILE="$work/body-$kb-$road.json"
    messages_body="$work/messages-$kb-$road.json"
    if [ "$kb" = claude ]; then
      "$to_chat" "$recorded" --model bench-local --stream "$stream" > "$BODY_FILE"
      sed "s/\"stream\":true/\"stream\":$stream/" "$recorded" > "$messages_body"
    else
      chat_body "$kb" "$stream" "$BODY_FILE"
      make_messages_body "$kb" "$stream" "$messages_body"
    fi
    size_label="${kb}KB"
    [ "$kb" = claude ] && size_label=claude
    for conns in $connections; do
      export WRK_CONNECTIONS=$conns
      # A short warm-up fills the connection pools.
      WRK_DURATION=1s wrk_figures "$proxy_url" -s "$script" > /dev/null
      WRK_DURATION=1s wrk_figures "$nginx_url" -s "$script" > /dev/null
      BODY_FILE=$messages_body MESSAGES=1 WRK_DURATION=1s wrk_figures "$messages_url" -s "$script" > /dev/null
      declare -A rps=() p50=() p99=() cpu=() rss=() calls=()
      targets="direct nginx bypass local-model messages"
      [ "$road" = streamed ] && targets="direct nginx streamed messages"
      for target in $targets; do
        case $target in
          direct) figures=$(measure "$target" "$direct_url" 0) ;;
          nginx) figures=$(measure "$target" "$nginx_url" 0 "${nginx_processes[@]}") ;;
          bypass) figures=$(measure "$target" "$proxy_url" 1 "$proxy_pid") ;;
          local-model | streamed) figures=$(measure "$target" "$proxy_url" 0 "$proxy_pid") ;;
          messages) figures=$(BODY_FILE=$messages_body MESSAGES=1 measure "$target" "$messages_url" 0 "$proxy_pid") ;;
        esac
        read -r rps[$target] p50[$target] p99[$target] cpu[$target] rss[$target] calls[$target] <<<"$figures"
        case $target in
          bypass) label="quorvant bypass" ;;
          local-model) label="quorvant llm.model" ;;
          streamed) label="quorvant streamed" ;;
          messages) label="quorvant /v1/messages" ;;
          nginx) label="nginx proxy_pass" ;;
          *) label=$target ;;
        esac
        [ "$road" = streamed ] && [ "$target" != streamed ] && label="$label (stream)"
        printf "$row_format" "$size_label" "$conns" "$label" "${rps[$target]}" "${p50[$target]}" "${p99[$target]}" \
          "$(( p50[$target] - p50[direct] ))" "$(( p99[$target] - p99[direct] ))" "${cpu[$target]}" \
          "${rss[$target]}" "${calls[$target]}"
      done
      for target in $targets; do
        case $target in direct | nginx) continue ;; esac
        summary+=("$(awk -v kb="$size_label" -v c="$conns" -v road="$target" \
          -v a50=$(( p50[$target] - p50[direct] )) -v n50=$(( p50[nginx] - p50[direct] )) \
          -v a99=$(( p99[$target] - p99[direct] )) -v n99=$(( p99[nginx] - p99[direct] )) \
          -v qc="${cpu[$target]}" -v nc="${cpu[nginx]}" -v qr="${rps[$target]}" -v nr="${rps[nginx]}" \
          -v qm="${rss[$target]}" -v nm="${rss[nginx]}" -v qs="${calls[$target]}" -v ns="${calls[nginx]}" 'BEGIN {
            printf "%7s %2s conns %-11s +p50 %5d vs %5d us, +p99 %6d vs %6d us, cpu %6s vs %6s us/req, req/s %.2f of nginx, peak %5s vs %5s MiB, calls/req %5s vs %5s",
              kb, c, road, a50, n50, a99, n99, qc, nc, qr / nr, qm, nm, qs, ns }')")
      done
    done
  done
done
echo
echo "quorvant beside nginx (aims: added p50 and p99, cpu, memory and calls no larger; req/s at least nginx's):"
printf '%s\n' "${summary[@]}"
