#!/usr/bin/env bash
# Cheap routes under slow work (about a minute): the latency of GET /monitor/targets (which
# Prometheus polls) and /alert/metrics, polled every 50 ms, (a) while 20 rule additions arrive
# at once (each validated, applied by a Prometheus restart and stored in turn) and (b) while
# the gateway hangs under 40 concurrent /hosts/lists. Prints the latencies per phase; exits 1
# when /monitor/targets took 1 s or more in either. KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
begin_monitor_env capacity

start_monitor_env
/usr/bin/python3 bench/capacity.py "$work/env.json"
