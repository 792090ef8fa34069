#!/usr/bin/env bash
# GET /overview/handle_times?days=N (7 and 90) for a caller who sees 100 of 1,000 monitored
# hosts, at 1,000,000 stored occurrences spread over the last 120 days, beside pgbench running
# the route's statement (the caller's addresses bound as an array) at the same concurrency. The
# gateway's answer for the caller's host list is served by a static file server, so that the
# figure is the service's own.
#   ROWS=1000000 (default), D=10s (each wrk/pgbench run), C=4 (connections)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
D=${D:-10s}; C=${C:-4}; ROWS=${ROWS:-1000000}
work=$(mktemp -d /tmp/vorn-bench-handle.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/lib.sh

bash scripts/stack.sh start "$work/stack" >/dev/null
set -a; . "$work/stack/stack.env"; set +a
export PGPASSWORD="$VORN_PG_PASSWORD"
q() { psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d vorn_plugin_monitor -qAt "$@"; }

# Static answers: Prometheus's empty alert list (the service's first pull) and the gateway's
# host list of the caller: 100 hosts 10.3.x.y, every tenth of the 1,000 monitored.
static_port=$(free_port)
mkdir -p "$work/static/api/v1" "$work/static/api/hosts"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/static/api/v1/alerts"
/usr/bin/python3 - "$work/static/api/hosts/list" <<'PY'
import json, sys
hosts = [{"id": i, "ip": "10.3.%d.%d" % (i // 250, i % 250), "agentStatus": "在线"} for i in range(10, 1001, 10)]
json.dump({"code": "0", "message": "success", "data": {"total": len(hosts), "results": hosts}}, open(sys.argv[1], "w"))
PY
(cd "$work/static" && exec /usr/bin/python3 -m http.server "$static_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)

svc_port=$(free_port)
start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $static_port, rules_dir: $work/svc}"
curl -fs -X POST "http://127.0.0.1:$nacos_port/nacos/v1/ns/instance?serviceName=vorn-gateway&ip=127.0.0.1&port=$static_port&healthy=true&ephemeral=false" >/dev/null

q <<'SQL'
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
  SELECT i, '10.3.' || (i / 250) || '.' || (i % 250), '1.6.1', '2024-01-01 00:00:00' FROM generate_series(1, 1000) i;
SQL
# Occurrences over all 1,000 hosts, started over the last 120 days; two in three confirmed
# minutes to hours later, one in three of those completed after that.
q -c "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
        description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
      SELECT 'rule-' || (g % 50), 'g' || g, '10.3.' || (g % 1000 + 1) / 250 || '.' || (g % 1000 + 1) % 250,
             'alice', 'ops', (ARRAY['紧急','严重','中等严重','警告'])[g % 4 + 1], 's', 'cpu使用率', 'd',
             to_char(t, 'YYYY-MM-DD HH24:MI:SS'), to_char(t + interval '10 minutes', 'YYYY-MM-DD HH24:MI:SS'),
             CASE WHEN g % 3 <> 0 THEN to_char(t + (g % 7200) * interval '1 second', 'YYYY-MM-DD HH24:MI:SS') ELSE '' END,
             CASE WHEN g % 3 = 1 THEN to_char(t + (g % 86400) * interval '1 second', 'YYYY-MM-DD HH24:MI:SS') ELSE '' END,
             (ARRAY['待确认','已确认','已完成'])[CASE WHEN g % 3 = 0 THEN 1 WHEN g % 3 = 2 THEN 2 ELSE 3 END]
      FROM generate_series(1, $ROWS) g, LATERAL (SELECT now()::timestamp - (g % 172800) * interval '1 minute' AS t) s"
q -c "VACUUM ANALYZE alerts"; q -c "VACUUM alerts"

ips=$(/usr/bin/python3 -c 'print("{" + ",".join("10.3.%d.%d" % (i // 250, i % 250) for i in range(10, 1001, 10)) + "}")')
# The handling times are read in the zone of the service's host, the start in the session's.
host_zone=${TZ:-$(readlink -f /etc/localtime | sed 's|.*/zoneinfo/||')}
host_zone=${host_zone#:}
secs() { echo "EXTRACT(EPOCH FROM (to_timestamp(NULLIF($1, ''), 'YYYY-MM-DD HH24:MI:SS')::timestamp AT TIME ZONE '$host_zone'::text) - to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS'))::float8"; }
stats() { echo "count($1), round(percentile_cont(0.5) WITHIN GROUP (ORDER BY $1))::bigint, round(percentile_cont(0.9) WITHIN GROUP (ORDER BY $1))::bigint"; }


echo "== $ROWS stored occurrences ($(q -c "SELECT count(*) FROM alerts WHERE ip = ANY('$ips'::text[])") visible)"
for days in 7 90; do
  # The route's statement, as the service sends it, planned at each run as the service's is; the
  # simple protocol, since pgbench would take the ":MI:SS" of the time formats for variables.
  cat >"$work/days$days.sql" <<SQL
SELECT GROUPING(level) = 1, COALESCE(level, ''), $(stats c), $(stats d) FROM (SELECT COALESCE(alert_level, '') AS level, $(secs confirm_time) AS c, $(secs complete_time) AS d FROM alerts WHERE ip = ANY('$ips'::text[]) AND alert_time <> '' AND to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS') >= now() - make_interval(hours => $((days * 24))::int)) t GROUP BY GROUPING SETS ((), (level));
SQL
  url="http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/overview/handle_times?days=$days"
  curl -fs -H "authToken: t" "$url" | grep -q '"code":200' || { echo "the route failed: $(curl -s -H 'authToken: t' "$url")"; exit 1; }
  one=$(wrk -t1 -c1 -d5s --latency -H "authToken: t" "$url")
  load=$(wrk -t2 -c"$C" -d"$D" --latency -H "authToken: t" "$url")
  pgb1=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M simple -c1 -j1 -T 5 -f "$work/days$days.sql" vorn_plugin_monitor 2>&1)
  pgb=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M simple -c"$C" -j2 -T "${D%s}" -f "$work/days$days.sql" vorn_plugin_monitor 2>&1)
  echo "days=$days ($(q -c "SELECT count(*) FROM alerts WHERE ip = ANY('$ips'::text[]) AND to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS') >= now() - interval '$days days'") rows in the window): service p50 $(echo "$one" | p50) ms at one connection (pgbench $(echo "$pgb1" | awk '/latency average/ {print $4}') ms), $(echo "$load" | rps) req/s at -c$C (p50 $(echo "$load" | p50) ms); pgbench $(echo "$pgb" | tps) tps; service/pgbench $(ratio "$(echo "$load" | rps)" "$(echo "$pgb" | tps)")"
done
