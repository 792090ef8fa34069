#!/usr/bin/env bash
# The web terminal against the OpenSSH client, side by side in one run, both logged in to the
# same OpenSSH server (scripts/stack.sh) as the same user:
#   1. output throughput: `head -c $BYTES /dev/zero | base64` in the shell, read through the web
#      terminal (a WebSocket client reading the binary messages until an end marker) and through
#      `ssh -tt` (with a pty, as the terminal has); bytes per second of each and their ratio,
#      $ROUNDS alternating rounds compared by their means (ROUNDS=0 leaves it out);
#   2. resident memory the service adds per open idle session, with $SESSIONS sessions;
#   3. what the service holds for $SLOW sessions whose readers take $SLOW_RATE bytes a second
#      while their shells print without end ($SLOW_SECONDS seconds; SLOW=0 leaves it out).
# PROFILE=FILE records the service with perf (call graphs) during the throughput rounds.
# The service runs as in production: with its database and Redis and an alert source that
# answers an empty list.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BYTES=${BYTES:-50000000}
ROUNDS=${ROUNDS:-2}
SESSIONS=${SESSIONS:-100}
SLOW=${SLOW:-20}
SLOW_RATE=${SLOW_RATE:-100000}
SLOW_SECONDS=${SLOW_SECONDS:-20}
work=$(mktemp -d /tmp/vorn-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/lib.sh
svc_port=$(free_port); alerts_port=$(free_port)

bash scripts/stack.sh start "$work/stack" >/dev/null
set -a; . "$work/stack/stack.env"; set +a
mkdir -p "$work/alerts/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/alerts/api/v1/alerts"
(cd "$work/alerts" && exec /usr/bin/python3 -m http.server "$alerts_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)

start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $alerts_port, rules_dir: $work/svc}
web_terminal: {known_hosts: $work/svc/known_hosts}"
echo "service idle RSS after start: $(awk '/VmRSS/ {print $2}' /proc/$svc_pid/status) kB"

perf_pid=
if [ -n "${PROFILE:-}" ]; then
  perf record -F 999 -g -p "$svc_pid" -o "$PROFILE" >/dev/null 2>&1 &
  perf_pid=$!
fi
if [ "$ROUNDS" -gt 0 ]; then
  /usr/bin/python3 bench/webterminal.py throughput --service "$svc_port" --pid "$svc_pid" \
    --bytes "$BYTES" --rounds "$ROUNDS"
fi
if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
/usr/bin/python3 bench/webterminal.py memory --service "$svc_port" --pid "$svc_pid" --sessions "$SESSIONS"
if [ "$SLOW" -gt 0 ]; then
  /usr/bin/python3 bench/webterminal.py slow --service "$svc_port" --pid "$svc_pid" --sessions "$SLOW" \
    --rate "$SLOW_RATE" --seconds "$SLOW_SECONDS"
fi
kill -0 "$svc_pid" || { echo "the service ended during the run"; exit 1; }
