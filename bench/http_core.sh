#!/usr/bin/env bash
# The HTTP core against nginx, side by side in one run:
#   GET of an unknown path (404 through the router and both middlewares, log level debug so
#   that each request writes its request-log line) vs nginx serving a 19-byte static file with
#   one worker per core and an access log; both with wrk -t2 -c32 -d10s on loopback.
# Also the service's idle resident memory after start. The service runs as in production: with
# its database and Redis (scripts/stack.sh) and an alert source answering an empty list.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
DURATION=${DURATION:-10s}
work=$(mktemp -d /tmp/vorn-bench.XXXXXX)
chmod 755 "$work"  # nginx workers read below it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/lib.sh
svc_port=$(free_port); nginx_port=$(free_port); alerts_port=$(free_port)

bash scripts/stack.sh start "$work/stack" >/dev/null
set -a; . "$work/stack/stack.env"; set +a
mkdir -p "$work/alerts/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/alerts/api/v1/alerts"
(cd "$work/alerts" && exec /usr/bin/python3 -m http.server "$alerts_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)

LOG_LEVEL=debug start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $alerts_port, rules_dir: $work/svc}"
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$svc_pid/status)

mkdir -p "$work/www"
printf 'hello from nginx!!\n' >"$work/www/static.txt"   # 19 bytes
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/static.txt" && break; sleep 0.1; done

run_wrk() { wrk -t2 -c32 -d"$DURATION" --latency "$1"; }
echo "== service: GET unknown path (404)"
svc=$(run_wrk "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/nope")
echo "$svc"
echo "== nginx: 19-byte static file"
ngx=$(run_wrk "http://127.0.0.1:$nginx_port/static.txt")
echo "$ngx"

p99() { awk '$1=="99%" {print $2}'; }
svc_rps=$(echo "$svc" | rps); ngx_rps=$(echo "$ngx" | rps)
echo
echo "service: $svc_rps req/s, p99 $(echo "$svc" | p99)"
echo "nginx:   $ngx_rps req/s, p99 $(echo "$ngx" | p99)"
echo "ratio service/nginx: $(/usr/bin/python3 -c "print(round($svc_rps/$ngx_rps, 2))")"
echo "service idle RSS after start: $((rss_kb / 1024)) MB ($rss_kb kB)"
echo "service RSS after the run: $(( $(awk '/VmRSS/ {print $2}' /proc/$svc_pid/status) / 1024 )) MB"
