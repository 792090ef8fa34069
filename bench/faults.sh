#!/usr/bin/env bash
# Faults under load (about 4 minutes): the service with its database, Redis, the stand-in
# configuration center, the stand-in gateway and a real Prometheus firing alerts that come and
# go (from tools/alert_source.py's gauges; pulled every second), under a steady load of GET
# /alert/list, /hosts/lists, /monitor/targets and /monitor/query; then, in turn, PostgreSQL,
# Redis, Prometheus, the configuration center and the gateway are stopped and started again, and the
# gateway made to hang; within each outage an alert fires for a few seconds. Reports answers by
# kind per phase, the recovery after each return and whether every alert occurrence served was
# stored (see bench/README.md); exits 1 when a check fails.
#   OUTAGE=15 (seconds each dependency stays away), RECOVERY=15 (pause after each return),
#   KEEP=1 keeps the work directory (logs, the record of served alerts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
begin_monitor_env faults

start_monitor_env
echo "service pid $svc_pid on 127.0.0.1:$svc_port; alert source :$src_port, gateway :$gw_port, center :$nacos_port"
/usr/bin/python3 bench/endurance.py faults "$work/env.json"
