# Shared helpers of the load benchmarks: free ports, waiting for a server, nginx as a yardstick,
# and wrk figures. Sourced, not run.

# A loopback port that nothing listens on right now, below the kernel's range of ports for outgoing
# connections: a port from that range may be taken by a client's socket by the time it is bound.
free_port() {
  local port low
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  while :; do
    port=$((10000 + RANDOM % (low > 10001 ? low - 10000 : 20000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Usage: wait_for_port PORT [TRIES, 50 ms apart; default 200]
wait_for_port() {
  local port=$1 limit=${2:-200} tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -gt "$limit" ] && { echo "nothing listens on port $port" >&2; return 1; }
    sleep 0.05
  done
}

# Starts nginx in the foreground of a background job with the given server-block body, and
# optionally further directives of the http block (upstreams).
# Usage: start_nginx DIR PORT 'location = /x { return 200 "y"; }' ['upstream u { ... }']
start_nginx() {
  local dir=$1 port=$2 locations=$3 http_extra=${4:-}
  mkdir -p "$dir/nginx"
  cat > "$dir/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
master_process ${NGINX_MASTER:-on};
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 1000000;
  $http_extra
  server {
    listen 127.0.0.1:$port;
    $locations
  }
}
CONF
  # NGINX_RUNNER: a command to run nginx under (a profiler), words split by the shell.
  ${NGINX_RUNNER:-} /usr/sbin/nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
  wait_for_port "$port" "${PORT_TRIES:-200}"
}

# nginx as a plain reverse proxy to the server on UPSTREAM_PORT: keep-alive upstream connections,
# bodies kept in memory (a larger buffer than the default, which would spill 200 KB to a file),
# streamed answers relayed as they come.
# Usage: start_nginx_proxy DIR PORT UPSTREAM_PORT
start_nginx_proxy() {
  local dir=$1 port=$2 upstream_port=$3
  start_nginx "$dir" "$port" \
    "location / { proxy_pass http://model; proxy_http_version 1.1; proxy_set_header Connection \"\"; client_body_buffer_size 512k; client_max_body_size 4m; proxy_buffering off; }" \
    "upstream model { server 127.0.0.1:$upstream_port; keepalive 64; }"
}

# quorvant in front of the fake model on FAKE_PORT for both its roads (the local model
# "bench-local" and the remote service), logging at LEVEL; EXTRA is further YAML for its
# configuration. Started as a background job of the caller's shell.
# Usage: start_quorvant PROGRAM DIR PORT FAKE_PORT LEVEL [EXTRA]
start_quorvant() {
  local program=$1 dir=$2 port=$3 fake_port=$4 level=$5 extra=${6:-}
  cat > "$dir/quorvant.yaml" <<CONF
server:
  bind: "127.0.0.1:$port"
  upstream-url: "http://127.0.0.1:$fake_port/v1"
llm:
  endpoint: "http://127.0.0.1:$fake_port/v1/chat/completions"
  model: "bench-local"
logging:
  level: $level
$extra
CONF
  # QUORVANT_RUNNER: a command to run it under (a profiler), words split by the shell.
  NO_COLOR=1 ${QUORVANT_RUNNER:-} "$program" -c "$dir/quorvant.yaml" > /dev/null &
}

# Runs wrk and prints its figures as numbers: requests/s, p50 and p99 in microseconds, the number
# of requests completed, and the number of answers that were not 2xx.
# Usage: wrk_figures URL [extra wrk args...]
wrk_figures() {
  local url=$1
  shift
  wrk --latency -t "${WRK_THREADS:-1}" -c "${WRK_CONNECTIONS:-64}" -d "${WRK_DURATION:-5s}" "$@" "$url" | awk '
    function micros(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000000 }
      return v
    }
    /^ +50%/ { p50 = micros($2) }
    /^ +99%/ { p99 = micros($2) }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.0f %.0f %d %d\n", rps, p50, p99, requests, bad }'
}

# A chat request of about `kb` kilobytes naming the model "bench-local": a system message and a
# user message of code lines with quotes and line breaks, so that reading and writing it meets
# escapes as real requests do. `stream` is "true" or "false".
# Usage: chat_body KB STREAM FILE
chat_body() {
  local kb=$1 stream=$2 file=$3 line text=""
  line='    if (value > limit) { return \"too large\"; }  // keep the old behaviour\n'
  while [ $(( ${#text} + 200 )) -lt $((kb * 1024)) ]; do text+="$line"; done
  printf '{"model":"bench-local","messages":[{"role":"system","content":"You are a careful coding assistant."},{"role":"user","content":"%s"}],"temperature":0.2,"max_tokens":256,"stream":%s}' "$text" "$stream" > "$file"
}

# Runs wrk and prints one row: label, requests/s, p50, p99 (latencies in microseconds).
# Usage: wrk_row LABEL URL [extra wrk args...]
wrk_row() {
  local label=$1 url=$2
  shift 2
  local rps p50 p99 requests bad
  read -r rps p50 p99 requests bad < <(wrk_figures "$url" "$@")
  printf "%-34s %12.0f %10.0f %10.0f%s\n" "$label" "$rps" "$p50" "$p99" "$( [ "$bad" -gt 0 ] && echo "  non-2xx: $bad")"
}

# Peak resident memory (KiB) of the given processes together since the last `reset_peak_rss`.
peak_rss_kib() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"))); done
  echo "$total"
}

# Starts a new peak-memory period for the given processes (writing 5 to clear_refs resets VmHWM).
reset_peak_rss() {
  local pid
  for pid in "$@"; do echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true; done
}

# CPU time in user space and in the kernel (clock ticks) spent so far by the given processes
# together, as "user system".
cpu_split_ticks() {
  local user=0 system=0 pid fields
  for pid in "$@"; do
    # The name in parentheses may hold spaces; the fields after it are counted from its end.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $fields
    user=$((user + ${12}))
    system=$((system + ${13}))
  done
  echo "$user $system"
}

# CPU time (user and system, in clock ticks) spent so far by the given processes together.
cpu_ticks() {
  local user system
  read -r user system < <(cpu_split_ticks "$@")
  echo $((user + system))
}

wrk_header() {
  printf "%-34s %12s %10s %10s\n" "target" "requests/s" "p50 us" "p99 us"
}
