#!/usr/bin/env bash
# GET /readyz once a second for DURATION (default 600 s), as a load balancer's probe would ask,
# with the service beside its database, Redis (and the stack's sentinel watching it) and an
# alert source answering an empty list. Every STEP seconds (default 60): the Redis server's
# client count (CLIENT LIST, the sentinel's and this script's own connections included), the
# service's open descriptors (/proc/PID/fd) and its resident memory. The last line sums it up.
#   VORN_BIN=path benchmarks another build (an older one, say); DURATION=600 STEP=60 (seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
DURATION=${DURATION:-600}; STEP=${STEP:-60}
. bench/lib.sh
begin_plain_env readyz


clients() { redis-cli -p "$VORN_REDIS_PORT" -a "$VORN_REDIS_PASSWORD" --no-auth-warning CLIENT LIST | grep -c '^id='; }
fds() { ls "/proc/$svc_pid/fd" | wc -l; }

c0=$(clients); f0=$(fds)
echo "binary: ${VORN_BIN:-$root/build/vorn-plugin-monitor}"
echo "t=0s: redis clients $c0, service descriptors $f0, RSS $(svc_rss) kB"
bad=0
start=$(date +%s)
for ((i = 1; i <= DURATION; i++)); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$svc_port/readyz" || true)
  [ "$code" = 200 ] || bad=$((bad + 1))
  if ((i % STEP == 0)); then
    echo "t=${i}s: redis clients $(clients), service descriptors $(fds), RSS $(svc_rss) kB, answers not 200 so far $bad"
  fi
  # Once a second from the start, whatever a probe took.
  now=$(date +%s); ((start + i > now)) && sleep $((start + i - now))
done
echo "after $DURATION probes: redis clients $c0 -> $(clients), service descriptors $f0 -> $(fds), answers not 200: $bad"
