#!/usr/bin/env bash
# A gateway that holds every call unanswered, with the default gateway time-out of 10 s: how long
# one GET /overview/count takes, then 40 concurrent GET /hosts/lists (each time and the whole),
# then one more /hosts/lists right after them. The gateway answers again between the cases.
#   VORN_BIN=path benchmarks another build (an older one, say); KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
begin_monitor_env gateway-hang

GATEWAY_TIMEOUT=10s start_monitor_env
echo "binary: ${VORN_BIN:-$root/build/vorn-plugin-monitor}"
/usr/bin/python3 bench/gateway_hang.py "$work/env.json"
