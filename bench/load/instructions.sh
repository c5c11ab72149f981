#!/usr/bin/env bash
# The work per request in user space, counted in instructions by callgrind: the same from run to
# run, where CPU time on a shared machine varies by tens of percent, so that the effect of a change
# on the proxy's own work can be told from noise. Targets, each under callgrind and sent the same
# requests over one keep-alive connection to the same fake model: nginx proxy_pass (one process, no
# master), relay-floor (a bare relay on the proxy's libraries, doing nothing with what passes
# through) and quorvant's bypass road (strict, and a second quorvant reading requests in the
# OpenAI-compatible mode) and local-model road. The kernel's work, about the same for all of them,
# is not counted; callgrind runs a program some fifty times slower, so nothing here is a timing.
#
# Rows: chat bodies of SIZES kilobytes, then a real assistant's request: the recorded Claude Code
# request (tests/data/claude_code_request.json, 50 KB, asked whole) translated into the chat
# request the proxy makes of it ("claude-chat"), and as it came, on the Messages front
# ("claude-msgs": bypass with the bypass header; the local-model column without it, where the
# keyword classifier reads it before it is relayed to the service, as it asks for no local model).
#
# Settings: QUORVANT (default BUILD_DIR/quorvant), SIZES ("2 20 200", in KB), WRK_DURATION (per
# figure, default 4s), ASSISTANT (1, the default, adds the Claude Code rows; 0 leaves them out).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/lib/common.sh"
"$here/../scripts/install-deps.sh" bench
command -v valgrind > /dev/null || { echo "valgrind is not installed" >&2; exit 1; }
build="$(cd "${1:-build}" && pwd)"
quorvant=${QUORVANT:-$build/quorvant}
floor=$build/bench/relay-floor
[ -x "$floor" ] || cmake --build "$build" --target relay-floor > /dev/null
to_chat=$build/bench/messages-to-chat
[ -x "$to_chat" ] || cmake --build "$build" --target messages-to-chat > /dev/null

sizes=${SIZES:-"2 20 200"}
export WRK_THREADS=1 WRK_CONNECTIONS=1
measure_for=${WRK_DURATION:-4s}
# A program under callgrind takes seconds to start.
export PORT_TRIES=600

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# Usage: under_callgrind NAME   prints the command prefix whose counts land in $work/NAME.out
under_callgrind() { echo "valgrind --tool=callgrind --callgrind-out-file=$work/$1.out"; }

fake_port=$(free_port)
"$build/fake-model" -p "$fake_port" -t 2 -c 100000000 --max-records 1 > /dev/null &
pids+=($!)
wait_for_port "$fake_port"

messages_front="$(printf 'anthropic:\n  enabled: true\n  upstream-url: "http://127.0.0.1:%s"' "$fake_port")"
proxy_port=$(free_port)
QUORVANT_RUNNER="$(under_callgrind quorvant)" start_quorvant "$quorvant" "$work" "$proxy_port" "$fake_port" warn \
  "$messages_front" 2> /dev/null
pids+=($!)
quorvant_pid=$!

mkdir -p "$work/compat"
compat_port=$(free_port)
QUORVANT_RUNNER="$(under_callgrind compat)" start_quorvant "$quorvant" "$work/compat" "$compat_port" "$fake_port" warn \
  "$(printf 'compat:\n  requests: "openai"')" 2> /dev/null
pids+=($!)
compat_pid=$!

floor_port=$(free_port)
$(under_callgrind floor) "$floor" -p "$floor_port" -u "$fake_port" -t 1 > /dev/null 2>&1 &
pids+=($!)
floor_pid=$!

nginx_port=$(free_port)
NGINX_WORKERS=1 NGINX_MASTER=off NGINX_RUNNER="$(under_callgrind nginx)" \
  start_nginx_proxy "$work" "$nginx_port" "$fake_port" 2> /dev/null
pids+=($!)
nginx_pid=$!
wait_for_port "$proxy_port" "$PORT_TRIES"
wait_for_port "$floor_port" "$PORT_TRIES"
wait_for_port "$compat_port" "$PORT_TRIES"

script="$here/load/post_body.lua"
path=/v1/chat/completions
declare -A dumps=([quorvant]=0 [compat]=0 [floor]=0 [nginx]=0)

# Usage: count NAME PID PORT BYPASS   appends the instructions per request of one figure to `row`.
# The request goes to `path`, with the Messages client's headers when MESSAGES is 1.
count() {
  local name=$1 pid=$2 port=$3 bypass=$4 requests
  BYPASS=$bypass WRK_DURATION=2s wrk_figures "http://127.0.0.1:$port$path" -s "$script" > /dev/null
  callgrind_control -z "$pid" > /dev/null 2>&1
  read -r _ _ _ requests _ < <(BYPASS=$bypass WRK_DURATION=$measure_for wrk_figures "http://127.0.0.1:$port$path" -s "$script")
  callgrind_control -d "$pid" > /dev/null 2>&1
  dumps[$name]=$((dumps[$name] + 1))
  row+=("$(awk -v n="$requests" '/^totals:/ { printf "%.0f", $2 / n }' "$work/$name.out.${dumps[$name]}")")
}

echo "user-space instructions per request (callgrind), one connection, $measure_for per figure"
row_format="%-12s %10s %12s %16s %18s %20s\n"
printf "$row_format" body nginx relay-floor "quorvant bypass" "bypass (openai)" "quorvant local-model"
# Usage: chat_row LABEL   with BODY_FILE set: one row of chat requests.
chat_row() {
  row=("$1")
  count nginx "$nginx_pid" "$nginx_port" 0
  count floor "$floor_pid" "$floor_port" 0
  count quorvant "$quorvant_pid" "$proxy_port" 1
  count compat "$compat_pid" "$compat_port" 1
  count quorvant "$quorvant_pid" "$proxy_port" 0
  printf "$row_format" "${row[@]}"
}
for kb in $sizes; do
  export BODY_FILE="$work/body-$kb.json"
  chat_body "$kb" false "$BODY_FILE"
  chat_row "${kb}KB"
done
[ "${ASSISTANT:-1}" = 1 ] || exit 0
recorded="$here/../tests/data/claude_code_request.json"
export BODY_FILE="$work/claude-chat.json"
"$to_chat" "$recorded" --model bench-local --stream false > "$BODY_FILE"
chat_row claude-chat
export BODY_FILE="$work/claude-msgs.json" MESSAGES=1
sed 's/"stream":true/"stream":false/' "$recorded" > "$BODY_FILE"
path=/v1/messages
row=(claude-msgs)
count nginx "$nginx_pid" "$nginx_port" 0
count floor "$floor_pid" "$floor_port" 0
count quorvant "$quorvant_pid" "$proxy_port" 1
row+=(-)
count quorvant "$quorvant_pid" "$proxy_port" 0
printf "$row_format" "${row[@]}"
