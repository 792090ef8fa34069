#!/usr/bin/env bash
# Soak: the environment of bench/faults.sh under a moderate mixed load for DURATION seconds
# (default 1800): alert lists, host lists and batches, targets, the query proxy, rule metrics,
# a rule added and deleted every two minutes, and the remote document's log section published
# anew every minute (level and max_file changed). The service's resident memory, open
# descriptors and threads are sampled every 10 s into bench/soak.csv and drawn into
# bench/soak.png; the run fails unless the last third's maxima stay within +10 % (memory) and a
# small constant (descriptors, threads) of the maxima of the window after the warm-up.
#   DURATION=1800, OUT=bench/soak (the .csv and .png names), KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
begin_monitor_env soak
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "python3-pil is missing: bash scripts/setup.sh installs it"; exit 1; }

out=${OUT:-$root/bench/soak}
start_monitor_env
echo "service pid $svc_pid on 127.0.0.1:$svc_port; alert source :$src_port, gateway :$gw_port, center :$nacos_port"
DURATION=${DURATION:-1800} SOAK_CSV="$out.csv" SOAK_PNG="$out.png" /usr/bin/python3 bench/endurance.py soak "$work/env.json"
