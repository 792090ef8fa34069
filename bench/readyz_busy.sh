#!/usr/bin/env bash
# Readiness under a busy lane (about half a minute): the stand-in gateway hangs, 40 concurrent
# /hosts/lists hold every thread of the lane that calls out (gateway time-out 3 s), and then 200
# concurrent GET /readyz are sent at once. Prints how many answered 200 "ok", the other answers,
# and the probes' p50 and max latency. Run inside scripts/netns-run.sh.
#   VORN_BIN=path benchmarks another build (an older one, say); KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
begin_monitor_env readyz-busy

start_monitor_env
echo "binary: ${VORN_BIN:-$root/build/vorn-plugin-monitor}"
/usr/bin/python3 bench/readyz_busy.py "$work/env.json"
