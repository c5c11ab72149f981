#!/usr/bin/env bash
# The soak: the proxy between two fake model servers (one as the local model, one as the remote
# upstream), a long mixed load from build/bench/soak-load with faults injected through the fakes'
# directives, and the remote fake stopped and restarted on its port a few times during the run.
# The remote is reached through build/bench/soak-chaos, which closes reused connections without
# answering, sends interim heads and huge answers when a request asks for it, and counts the POSTs
# that reach the remote: none may arrive twice.
# soak-load compares its own count with /stats and checks health, descriptors and memory; this
# script adds that the client's authorization never reached the proxy's log.
#
# Loopback only; every port comes from the kernel; everything started here is stopped on exit,
# also on Ctrl-C. Exit status 0 when every check passed.
#
# Usage: bench/soak/run.sh [BUILD_DIR]        (make soak builds first)
# Settings (environment):
#   SOAK_REQUESTS     requests to send (1000000)
#   SOAK_CONNECTIONS  concurrent client connections (160)
#   SOAK_RESTARTS     how often the remote fake is stopped and started again (4)
#   SOAK_DOWN_SECS    how long it stays down each time (0.5)
#   SOAK_FD_WAIT      seconds to wait for the pool's idle connections to close after the load
#                     (40 for runs of 100000 requests or more, else 0: pooled ones are accounted)
#   SOAK_KEEP         set to keep the working directory (logs, configuration) after the run
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

requests=${SOAK_REQUESTS:-1000000}
connections=${SOAK_CONNECTIONS:-160}
restarts=${SOAK_RESTARTS:-4}
down_secs=${SOAK_DOWN_SECS:-0.5}
if [ -n "${SOAK_FD_WAIT:-}" ]; then
  fd_wait=$SOAK_FD_WAIT
elif [ "$requests" -ge 100000 ]; then
  fd_wait=40
else
  fd_wait=0
fi

for program in quorvant fake-model bench/soak-load bench/soak-chaos; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: build first (make soak)" >&2; exit 1; }
done
# Room for the client connections, their upstream twins and the requests a hanging fake holds.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 16384 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvant-soak.XXXXXX")
pids=()
remote_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}" $remote_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $remote_pid; do wait "$pid" 2>/dev/null || true; done
  # Kept for a failure to be looked into; an interrupted run has nothing to show.
  if [ -n "${SOAK_KEEP:-}" ] || { [ "$status" -ne 0 ] && [ "$status" -ne 130 ]; }; then
    echo "soak: logs and configuration kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a fake model server and waits for its "listening on ADDRESS" line; sets `address` and
# `started_pid`. Not run in a subshell, so that the pid is ours to stop.
start_fake() {
  local name=$1 log=$2
  shift 2
  "$build/fake-model" -n "$name" --max-records 64 "$@" >> "$log" 2>&1 &
  started_pid=$!
  local tries=0
  until address=$(sed -n 's/^listening on //p' "$log" | tail -n 1) && [ -n "$address" ] &&
    [ "$(grep -c '^listening on ' "$log")" -gt "${listened:-0}" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$started_pid" 2>/dev/null; then
      echo "fake-model $name did not start:" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.05
  done
}

# The TCP port a process listens on, from its own descriptors and the kernel's socket table.
listening_port() {
  local pid=$1 inodes=" " fd link
  for fd in /proc/"$pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:\[*\] ]] && inodes+="${link:8:-1} "
  done
  local hex
  hex=$(awk -v inodes="$inodes" '$4 == "0A" && index(inodes, " " $10 " ") {
    split($2, local_address, ":"); print local_address[2]; exit }' /proc/"$pid"/net/tcp /proc/"$pid"/net/tcp6)
  if [ -n "$hex" ]; then echo $((16#$hex)); fi
}

# The local model: a small context, so that long conversations are refused with the context
# error and streamed ones fall back to the remote.
listened=0 start_fake local "$work/local.log" -c 1500
local_addr=$address
pids+=("$started_pid")
listened=0 start_fake remote "$work/remote.log"
remote_addr=$address
remote_port=${remote_addr##*:}
remote_pid=$started_pid

# The misbehaving relay in front of the remote fake; the proxy's upstream. It stays up while the
# fake behind it restarts.
"$build/bench/soak-chaos" "$remote_addr" > "$work/chaos.log" 2>&1 &
pids+=("$!")
chaos_addr=""
for _ in $(seq 200); do
  chaos_addr=$(sed -n 's/^listening on //p' "$work/chaos.log" | head -n 1)
  [ -n "$chaos_addr" ] && break
  sleep 0.05
done
[ -n "$chaos_addr" ] || { echo "soak-chaos did not start:" >&2; cat "$work/chaos.log" >&2; exit 1; }

# Short time-outs so that slow answers run into them: whole requests and streams 2 s, the
# classifier 1 s.
cat > "$work/quorvant.yaml" <<CONF
server:
  bind: "127.0.0.1:0"
  upstream-url: "http://$chaos_addr/v1"
  upstream-timeout-secs: 2
llm:
  endpoint: "http://$local_addr/v1/chat/completions"
  model: "soak-local"
  timeout-secs: 1
logging:
  level: warn
CONF
NO_COLOR=1 "$build/quorvant" -c "$work/quorvant.yaml" > "$work/quorvant.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
proxy_port=""
for _ in $(seq 200); do
  kill -0 "$proxy_pid" 2>/dev/null || { echo "the proxy did not start:" >&2; cat "$work/quorvant.log" >&2; exit 1; }
  proxy_port=$(listening_port "$proxy_pid")
  [ -n "$proxy_port" ] && break
  sleep 0.05
done
[ -n "$proxy_port" ] || { echo "the proxy listens on no port" >&2; exit 1; }
echo "soak: proxy pid $proxy_pid on 127.0.0.1:$proxy_port; local model fake $local_addr; remote fake $remote_addr" \
  "behind soak-chaos $chaos_addr"

run_id="$$-$(date +%s)"
"$build/bench/soak-load" --proxy "127.0.0.1:$proxy_port" --proxy-pid "$proxy_pid" --local-model soak-local \
  --local-fake "$local_addr" --remote-fake "$chaos_addr" --chaos "$chaos_addr" -n "$requests" -c "$connections" \
  --progress-file "$work/progress" --run-id "$run_id" --fd-wait "$fd_wait" &
load_pid=$!
pids+=("$load_pid")

# Refused connections: at even steps through the run the remote fake goes away for a moment and
# comes back on the same port.
restarted=0
for ((step = 1; step <= restarts; step++)); do
  mark=$((requests * step / (restarts + 1)))
  while kill -0 "$load_pid" 2>/dev/null; do
    done_so_far=$(cat "$work/progress" 2>/dev/null || true)
    [ "${done_so_far:-0}" -ge "$mark" ] && break
    sleep 0.1
  done
  kill -0 "$load_pid" 2>/dev/null || break
  kill "$remote_pid" 2>/dev/null || true
  wait "$remote_pid" 2>/dev/null || true
  remote_pid=""
  sleep "$down_secs"
  listened=$(grep -c '^listening on ' "$work/remote.log")
  start_fake remote "$work/remote.log" -a "$remote_addr"
  remote_pid=$started_pid
  restarted=$((restarted + 1))
  echo "soak: remote fake stopped at ${done_so_far:-0} requests done, restarted on $remote_addr after ${down_secs}s" \
    "($restarted of $restarts)"
done

status=0
wait "$load_pid" || status=$?
pids=("${pids[@]/$load_pid/}")
echo "soak: the remote fake was stopped and restarted $restarted times"

# The client's authorization is never logged.
leaks=$(grep -c "soak-$run_id" "$work/quorvant.log" || true)
echo "soak: proxy log $(wc -l < "$work/quorvant.log") lines, holding the client's authorization $leaks times"
if [ "$leaks" -ne 0 ]; then
  echo "SOAK FAILED: the proxy logged the client's authorization" >&2
  status=1
fi
if ! kill -0 "$proxy_pid" 2>/dev/null; then
  echo "SOAK FAILED: the proxy is gone" >&2
  status=1
fi
exit "$status"
