#!/usr/bin/env bash
# A tour of quorvant with nothing but this repository: one fake model server in the place of the
# local model, a second one standing in for a remote provider, the proxy between them, a few
# typical requests with where each went and why (from the proxy's own log lines), and /stats.
# Everything it starts is stopped when it ends.
#
# Usage: scripts/demo.sh [BUILD_DIR]     (make demo builds first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
source "$root/bench/lib/common.sh"  # free_port, wait_for_port

for program in quorvant fake-model; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: run make build first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "the demo needs curl" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a fake model server on a free port and sets `address` to where it listens. (Not run in a
# subshell, so that its process id stays in `pids` for the clean-up.)
start_fake() {
  local name=$1
  shift
  "$build/fake-model" -n "$name" "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  local tries=0
  until grep -q '^listening on ' "$work/$name.out" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -gt 200 ] && { echo "fake-model $name did not start" >&2; cat "$work/$name.out" >&2; exit 1; }
    sleep 0.05
  done
  address=$(sed -n 's/^listening on //p' "$work/$name.out")
}

# The fake local model answers every classification question with ARCHITECTURE, as a real model
# would for the design question below (the only request here that the pipeline classifies).
start_fake local --classification ARCHITECTURE
local_addr=$address
start_fake remote
remote_addr=$address
port=$(free_port)
cat > "$work/quorvant.yaml" <<CONF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://$remote_addr/v1"
llm:
  endpoint: "http://$local_addr/v1/chat/completions"
  model: "local-model"
logging:
  level: info
CONF
NO_COLOR=1 "$build/quorvant" -c "$work/quorvant.yaml" > "$work/quorvant.log" 2>&1 &
pids+=($!)
wait_for_port "$port"
proxy="http://127.0.0.1:$port"

echo "quorvant listens on $proxy"
echo "  local model (fake):    http://$local_addr/v1/chat/completions   model \"local-model\""
echo "  remote provider (fake): http://$remote_addr/v1"
echo

# The proxy's log lines about one request, without time stamp and thread.
log_from() {
  tail -n +"$(($1 + 1))" "$work/quorvant.log" |
    sed -E 's/^[^ ]+ +([A-Z]+) ThreadId\([0-9]+\) /\1 /' |
    grep -E 'quorvant::(server|pipeline):' | sed 's/^/    /'
}

# Why the request went where it did, in words, from the proxy's log lines about it.
why() {
  local log=$1 line
  if line=$(sed -nE 's/.*Fast routing[^:]*: intent=([A-Z_]+) conf=([0-9.]+) → local LLM, messages ([0-9]+)\/([0-9]+).*/\1 at \2; kept \3 of \4 messages/p' <<<"$log" | grep .); then
    echo "the keyword classifier found a fast local intent ($line), so it went to the local model"
  elif grep -q 'bypass=true' <<<"$log" && grep -q 'stream=false' <<<"$log"; then
    echo "the x-quorvant-bypass header sent it to the remote provider untouched by routing"
  elif line=$(grep -o 'Intent: [A-Z_]*, Route: [a-z_]*' <<<"$log"); then
    echo "no fast road applied, so the pipeline asked the local model to classify it: ${line}"
  elif grep -q 'stream=true' <<<"$log"; then
    echo "a streamed request whose intent is not a fast local one goes to the remote provider"
  elif grep -q 'Local LLM complete' <<<"$log"; then
    echo "the request names the local model, so it went there unaltered"
  else
    echo "see the log lines"
  fi
}

# Which fake answered, from the fingerprint every fake answer carries.
answered_by() {
  case "$1" in
    *'"system_fingerprint":"fake-local"'*) echo "the local model" ;;
    *'"system_fingerprint":"fake-remote"'*) echo "the remote provider" ;;
    *) echo "nobody: the proxy answered with an error" ;;
  esac
}

n=0
# Usage: ask TITLE BODY [curl header options...]
ask() {
  local title=$1 body=$2
  shift 2
  n=$((n + 1))
  local mark status answer log
  mark=$(wc -l < "$work/quorvant.log")
  echo "== $n. $title"
  local shown="" arg
  for arg in "$@"; do [[ $arg == -* ]] && shown+=" $arg" || shown+=" '$arg'"; done
  echo "   curl $proxy/v1/chat/completions$shown -d '$body'"
  answer=$(curl -s -w '\n%{http_code}' "$proxy/v1/chat/completions" -H 'content-type: application/json' \
    -H 'authorization: Bearer sk-demo-key' "$@" -d "$body")
  status=${answer##*$'\n'}
  answer=${answer%$'\n'*}
  sleep 0.1  # the last line of a stream is written as it ends
  log=$(log_from "$mark")
  echo "   status $status, answered by $(answered_by "$answer")"
  echo "   why: $(why "$log")"
  echo "   what the proxy logged:"
  echo "$log"
  echo
}

ask "A shell question stays local (keyword fast route)" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"list the files in src"}]}'
ask "A streamed question is relayed as events while its tokens are counted" \
  '{"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"suggest a name for my project"}]}'
ask "A design question goes through the pipeline to the remote provider" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"how should I design the plugin architecture?"}]}'
ask "The bypass header sends even a shell question straight to the remote provider" \
  '{"model":"gpt-4o","messages":[{"role":"user","content":"list the files in src"}]}' \
  -H 'x-quorvant-bypass: true'
ask "Naming the local model sends the request there whole" \
  '{"model":"local-model","messages":[{"role":"user","content":"summarise our conversation"}]}'

echo "== /stats"
stats=$(curl -s "$proxy/stats")
if command -v python3 >/dev/null; then
  python3 -m json.tool <<<"$stats"
else
  echo "$stats"
fi
echo
echo "The client's authorization (Bearer sk-demo-key) reached only the remote provider:"
echo "  remote saw it $(curl -s "http://$remote_addr/_fake/requests" | grep -o 'sk-demo-key' | wc -l) times," \
  "the local model $(curl -s "http://$local_addr/_fake/requests" | grep -o 'sk-demo-key' | wc -l) times," \
  "the proxy's log $(grep -c 'sk-demo-key' "$work/quorvant.log" || true) times."
