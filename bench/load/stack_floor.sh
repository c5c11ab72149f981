#!/usr/bin/env bash
# Where the proxy's CPU time per request goes, against two yardsticks in the same run: nginx
# proxy_pass (as many workers as quorvant has threads) and relay-floor, a bare keep-alive relay on
# the proxy's own libraries (Asio coroutines, an io_context per thread, Beast messages) that does
# nothing with what passes through. The floor's figure is what the libraries cost; quorvant's
# figure above it is the proxy's own work (reading and writing the JSON, routing, counting, its
# pool and its watch on the client). Time in user space and in the kernel are shown apart: the
# kernel's share is the same for all three when they make the same system calls.
#
# Each row is the median of ROUNDS (default 3) runs that take the targets in turn, so that a slow
# spell of the machine falls on all of them. Settings: QUORVANT (default BUILD_DIR/quorvant),
# WRK_DURATION (default 3s), ROUNDS, SIZES ("2 20 200", in KB), CONNECTIONS ("1 64"),
# PROXY_LOG_LEVEL (default warn: the yardsticks log nothing per request either).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
"$here/../scripts/install-deps.sh" bench
build="$(cd "${1:-build}" && pwd)"
quorvant=${QUORVANT:-$build/quorvant}
floor=$build/bench/relay-floor
[ -x "$floor" ] || cmake --build "$build" --target relay-floor > /dev/null

sizes=${SIZES:-"2 20 200"}
connections=${CONNECTIONS:-"1 64"}
rounds=${ROUNDS:-3}
export WRK_THREADS=1 WRK_DURATION=${WRK_DURATION:-3s}
ticks_per_second=$(getconf CLK_TCK)
threads=$(nproc)

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t 2 -c 100000000 --max-records 1 > /dev/null &
pids+=($!)

proxy_port=$(free_port)
start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" "${PROXY_LOG_LEVEL:-warn}"
proxy_pid=$!
pids+=("$proxy_pid")

floor_port=$(free_port)
"$floor" -p "$floor_port" -u "$fake_port" -t "$threads" &
floor_pid=$!
pids+=("$floor_pid")

nginx_port=$(free_port)
NGINX_WORKERS=$threads start_nginx_proxy "$work" "$nginx_port" "$fake_port"
nginx_master=$!
pids+=("$nginx_master")
wait_for_port "$proxy_port"
wait_for_port "$floor_port"
sleep 0.2
nginx_processes=("$nginx_master" $(pgrep -P "$nginx_master"))

path=/v1/chat/completions
script="$here/load/post_body.lua"

# Usage: measure URL BYPASS PROCESSES...   Prints "rps user_us system_us" per request.
measure() {
  local url=$1 bypass=$2
  shift 2
  local user0 system0 user1 system1 rps requests
  read -r user0 system0 < <(cpu_split_ticks "$@")
  read -r rps _ _ requests _ < <(BYPASS=$bypass wrk_figures "$url" -s "$script")
  read -r user1 system1 < <(cpu_split_ticks "$@")
  awk -v r="$rps" -v u=$((user1 - user0)) -v s=$((system1 - system0)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { printf "%d %.1f %.1f\n", r, u * 1e6 / hz / n, s * 1e6 / hz / n }'
}

# The median of a list of numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

targets="nginx floor bypass local-model"
echo "quorvant: $threads threads, logging at ${PROXY_LOG_LEVEL:-warn}; nginx: $threads workers; relay-floor: $threads threads;" \
  "wrk: 1 thread, $WRK_DURATION per run; medians of $rounds rounds"
row_format="%-6s %5s  %-20s %10s %10s %10s %10s\n"
printf "$row_format" body conns target "requests/s" "user us" "system us" "cpu us/req"
for kb in $sizes; do
  export BODY_FILE="$work/body-$kb.json"
  chat_body "$kb" false "$BODY_FILE"
  for conns in $connections; do
    export WRK_CONNECTIONS=$conns
    declare -A rps=() user=() system=()
    for target in $targets; do rps[$target]="" user[$target]="" system[$target]=""; done
    for _ in $(seq "$rounds"); do
      for target in $targets; do
        case $target in
          nginx) figures=$(measure "http://127.0.0.1:$nginx_port$path" 0 "${nginx_processes[@]}") ;;
          floor) figures=$(measure "http://127.0.0.1:$floor_port$path" 0 "$floor_pid") ;;
          bypass) figures=$(measure "http://127.0.0.1:$proxy_port$path" 1 "$proxy_pid") ;;
          local-model) figures=$(measure "http://127.0.0.1:$proxy_port$path" 0 "$proxy_pid") ;;
        esac
        read -r r u s <<<"$figures"
        rps[$target]+=" $r" user[$target]+=" $u" system[$target]+=" $s"
      done
    done
    for target in $targets; do
      u=$(median ${user[$target]})
      s=$(median ${system[$target]})
      case $target in
        nginx) label="nginx proxy_pass" ;;
        floor) label="relay-floor" ;;
        *) label="quorvant $target" ;;
      esac
      printf "$row_format" "${kb}KB" "$conns" "$label" "$(median ${rps[$target]})" "$u" "$s" \
        "$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.1f", u + s }')"
    done
  done
done
