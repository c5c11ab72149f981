# Shared helpers of the load benchmarks: free ports, waiting for a server, nginx as a yardstick,
# and wrk figures. Sourced, not run.

# A loopback port that nothing listens on right now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

wait_for_port() {
  local port=$1 tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -gt 200 ] && { echo "nothing listens on port $port" >&2; return 1; }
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
  /usr/sbin/nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
  wait_for_port "$port"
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

# CPU time (user and system, in clock ticks) spent so far by the given processes together.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The name in parentheses may hold spaces; the fields after it are counted from its end.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

wrk_header() {
  printf "%-34s %12s %10s %10s\n" "target" "requests/s" "p50 us" "p99 us"
}
