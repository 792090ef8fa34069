#!/usr/bin/env bash
# The service's resident memory (VmRSS) around large requests: idle after start; then POST
# /alert/updateState with a million ids (a state no id is moved to, so that the figure is the
# request's own and not the database's: the answer is the same "已更新处理状态"); then GET
# /monitor/targets with 5,000 monitored hosts in 100 rules of 50 targets. Each request is made
# ROUNDS times (default 2); RSS is read right after each answer and again SETTLE seconds later
# (default 3). The service runs beside its database, Redis and an alert source answering an
# empty list.
#   VORN_BIN=path benchmarks another build (an older one, say)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
ROUNDS=${ROUNDS:-2}; SETTLE=${SETTLE:-3}
. bench/lib.sh
begin_plain_env large

PGPASSWORD="$VORN_PG_PASSWORD" psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d vorn_plugin_monitor -qAt <<'SQL'
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
  SELECT g, '10.1.' || (g / 250) || '.' || (g % 250), '1.6.1', '2024-01-01 00:00:00' FROM generate_series(1, 5000) g;
INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label,
                   batches, user_id, user_name, department_id, department_name)
  SELECT 'rule-' || g, '', 'cpu使用率', '80', '60', '紧急', md5(g::text), '', 1, 'alice', 1, 'ops'
  FROM generate_series(1, 100) g;
INSERT INTO rule_targets (rule_id, ip, host_id)
  SELECT r, '10.1.' || (h / 250) || '.' || (h % 250), h
  FROM generate_series(1, 100) r, generate_series(1, 50) t, LATERAL (SELECT (r - 1) * 50 + t AS h) x;
SQL
/usr/bin/python3 -c 'import json; print(json.dumps({"ids": list(range(1, 1000001)), "state": "none"}))' >"$work/ids.json"

sleep "$SETTLE"
echo "binary: ${VORN_BIN:-$root/build/vorn-plugin-monitor}"
echo "idle after start: RSS $(svc_rss) kB"
api="http://127.0.0.1:$svc_port/api/vorn-plugin-monitor"
for ((r = 1; r <= ROUNDS; r++)); do
  answer=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "@$work/ids.json" "$api/alert/updateState")
  after=$(svc_rss); sleep "$SETTLE"
  echo "updateState, a million ids ($(stat -c %s "$work/ids.json") bytes; answer $answer): RSS $after kB right after, $(svc_rss) kB ${SETTLE} s later"
  size=$(curl -s -o /dev/null -w '%{size_download}' "$api/monitor/targets")
  after=$(svc_rss); sleep "$SETTLE"
  echo "targets, 5,000 targets in 100 rules ($size bytes): RSS $after kB right after, $(svc_rss) kB ${SETTLE} s later"
done
