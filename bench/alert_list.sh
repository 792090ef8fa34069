#!/usr/bin/env bash
# GET /alert/list (page 1 of 10, and a search by state) for a caller who sees 100 of 1,000
# monitored hosts, at 10,000, 100,000 and 1,000,000 stored occurrences, beside pgbench running
# the same statements (the look-up of the caller's monitored hosts, the count and the page, the
# caller's host ids and addresses bound as arrays) at the same concurrency, and the stand-in
# gateway's own time for the caller's host list.
#   ROWS="10000 100000 1000000" (default), D=10s (each wrk/pgbench run), C=4 (connections)
#   GATEWAY=static: the caller's host list is the stand-in gateway's answer recorded once and
#     served by a static file server, so that the figure is the service's own (default: the
#     stand-in answers each call)
#   NAGLE=1: the stand-in gateway keeps Nagle's algorithm on, as Python's http.server does by
#     default, so that each answer's body waits for the service's acknowledgement of its header
#   INSTANCE_REFRESH=10s: the service keeps the gateway's instances (gateway.instance_refresh)
#     instead of asking the center before each call
#   ALERT_COUNTS=1: the database keeps the alert counts (psql_pool.alert_counts) and the service
#     counts from them; pgbench then runs the service's statements, and the plain count beside
#   PROFILE=DIR: the service under perf (call graphs) during each loaded run, one
#     DIR/KIND-ROWS.data each
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
D=${D:-10s}; C=${C:-4}
work=$(mktemp -d /tmp/vorn-bench-alerts.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/lib.sh

bash scripts/stack.sh start "$work/stack" >/dev/null
set -a; . "$work/stack/stack.env"; set +a
export PGPASSWORD="$VORN_PG_PASSWORD"
q() { psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d vorn_plugin_monitor -qAt "$@"; }

# An alert source that answers an empty list, as the service needs at start.
alerts_port=$(free_port)
mkdir -p "$work/alerts/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/alerts/api/v1/alerts"
(cd "$work/alerts" && exec /usr/bin/python3 -m http.server "$alerts_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)

# The stand-in gateway: 1,000 hosts 10.3.x.y; the caller's token sees every tenth (100 hosts).
token=bench-token-$RANDOM
/usr/bin/python3 - "$work/gateway.json" "$token" <<'PY'
import json, sys
path, token = sys.argv[1:]
hosts = [{"id": i, "ip": "10.3.%d.%d" % (i // 250, i % 250), "agentStatus": "在线"} for i in range(1, 1001)]
json.dump({"hosts": hosts, "tokens": {token: {"hosts": list(range(10, 1001, 10))}}}, open(path, "w"))
PY
gw_port=$(free_port)
/usr/bin/python3 tools/fake_gateway.py --host 127.0.0.1 --port "$gw_port" --preload "$work/gateway.json" \
  ${NAGLE:+--nagle} >"$work/gateway.log" 2>&1 &
pids+=($!)

for _ in $(seq 50); do grep -q listening "$work/gateway.log" && break; sleep 0.1; done
gw_query="paged=false&search=%40%7B%28ip+~+%22%22+or+agentStatus+~+%22%22+or+osInfo+~+%22%22+or+architecture+~+%22%22%29%7D"
if [ "${GATEWAY:-}" = static ]; then
  # The stand-in's answer for the caller, recorded once; the static server answers it whatever
  # the query.
  mkdir -p "$work/alerts/api/hosts"
  curl -fs -H "AuthToken: $token" "http://127.0.0.1:$gw_port/api/hosts/list?$gw_query" >"$work/alerts/api/hosts/list"
  # Served by nginx (one worker, kept connections, no log), so that the static answer costs
  # the machine next to nothing.
  gw_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server { listen 127.0.0.1:$gw_port; root $work/alerts; }
}
CONF
  nginx -c "$work/nginx.conf"
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$gw_port/api/hosts/list" && break; sleep 0.1; done
fi

svc_port=$(free_port)
refresh=""
[ -n "${INSTANCE_REFRESH:-}" ] && refresh="
gateway: {instance_refresh: $INSTANCE_REFRESH}"
counts=""
[ -n "${ALERT_COUNTS:-}" ] && counts="
psql_pool: {alert_counts: true}"
start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $alerts_port, rules_dir: $work/svc}$refresh$counts"
curl -fs -X POST "http://127.0.0.1:$nacos_port/nacos/v1/ns/instance?serviceName=vorn-gateway&ip=127.0.0.1&port=$gw_port&healthy=true&ephemeral=false" >/dev/null

q <<'SQL'
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
  SELECT i, '10.3.' || (i / 250) || '.' || (i % 250), '1.6.1', '2024-01-01 00:00:00' FROM generate_series(1, 1000) i;
SQL
ips=$(/usr/bin/python3 -c 'print("{" + ",".join("10.3.%d.%d" % (i // 250, i % 250) for i in range(10, 1001, 10)) + "}")')
ids=$(/usr/bin/python3 -c 'print("{" + ",".join(str(i) for i in range(10, 1001, 10)) + "}")')
api="http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/alert/list"
waiting=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("待处理"))')
# The statements the service runs for the two requests: the look-up of the caller's monitored
# hosts (the gateway's host ids), the count and the page (the addresses bound as a parameter;
# both arrays are given to pgbench with -D).
cat >"$work/list.sql" <<SQL
SELECT host_id FROM monitor_host_lists WHERE host_id IN (SELECT unnest(CAST(:ids AS bigint[])));
SELECT count(*) FROM alerts WHERE ip = ANY(CAST(:ips AS text[]));
SELECT id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state FROM alerts WHERE ip = ANY(CAST(:ips AS text[])) ORDER BY id desc LIMIT 10;
SQL
if [ -n "${ALERT_COUNTS:-}" ]; then
  mv "$work/list.sql" "$work/list-plain.sql"
  cat >"$work/list.sql" <<SQL
SELECT host_id FROM monitor_host_lists WHERE host_id IN (SELECT unnest(CAST(:ids AS bigint[])));
SELECT coalesce(sum(n), 0) FROM alert_counts WHERE ip = ANY(CAST(:ips AS text[]));
SELECT id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state FROM alerts WHERE ip = ANY(CAST(:ips AS text[])) ORDER BY id desc LIMIT 10;
SQL
fi
cat >"$work/search.sql" <<SQL
SELECT host_id FROM monitor_host_lists WHERE host_id IN (SELECT unnest(CAST(:ids AS bigint[])));
SELECT count(*) FROM alerts WHERE ((alert_end_time != '' AND handle_state = '已确认') OR ((alert_end_time != '' AND handle_state = '待确认'))) AND ip = ANY(CAST(:ips AS text[]));
SELECT id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state FROM alerts WHERE ((alert_end_time != '' AND handle_state = '已确认') OR ((alert_end_time != '' AND handle_state = '待确认'))) AND ip = ANY(CAST(:ips AS text[])) ORDER BY id desc LIMIT 10;
SQL
if [ -n "${ALERT_COUNTS:-}" ]; then
  mv "$work/search.sql" "$work/search-plain.sql"
  cat >"$work/search.sql" <<SQL
SELECT host_id FROM monitor_host_lists WHERE host_id IN (SELECT unnest(CAST(:ids AS bigint[])));
SELECT coalesce(sum(n), 0) FROM alert_counts WHERE ended AND handle_state IN ('已确认', '待确认') AND ip = ANY(CAST(:ips AS text[]));
SELECT id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state FROM alerts WHERE ((alert_end_time != '' AND handle_state = '已确认') OR ((alert_end_time != '' AND handle_state = '待确认'))) AND ip = ANY(CAST(:ips AS text[])) ORDER BY id desc LIMIT 10;
SQL
fi

# Clock ticks of CPU (user and system) of a process group: the processes given, their children,
# and the children they have reaped (a database backend of a closed connection).
ticks() {
  local t=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat")))
  done
  echo "$t"
}
pg_main=$(head -1 "$work/stack/pg/data/postmaster.pid")
hz=$(getconf CLK_TCK)
per_req() { /usr/bin/python3 -c "print(round(($2 - $1) * 1e6 / $hz / max($3, 1)))"; }  # µs

# The gateway's own time for the caller's host list, as the service asks for it.
gw1=$(wrk -t1 -c1 -d5s --latency -H "AuthToken: $token" "http://127.0.0.1:$gw_port/api/hosts/list?$gw_query")
gwc=$(wrk -t2 -c"$C" -d"$D" --latency -H "AuthToken: $token" "http://127.0.0.1:$gw_port/api/hosts/list?$gw_query")
echo "gateway host list alone: p50 $(echo "$gw1" | p50) ms at one connection; $(echo "$gwc" | rps) req/s at -c$C"
# The look-up of the gateway in the configuration center, made before every gateway call.
ns1=$(wrk -t1 -c1 -d5s --latency "http://127.0.0.1:$nacos_port/nacos/v1/ns/instance/list?serviceName=vorn-gateway&healthyOnly=true")
echo "gateway look-up in the configuration center alone: p50 $(echo "$ns1" | p50) ms at one connection"
hosts1=$(wrk -t1 -c1 -d5s --latency -H "authToken: $token" "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/hosts/lists?page=1&size=10")
echo "service host list (look-up, gateway, monitored hosts, states): p50 $(echo "$hosts1" | p50) ms at one connection"

have=0
for n in ${ROWS:-10000 100000 1000000}; do
  # Occurrences over all 1,000 hosts, a third still firing, the rest ended in the three states.
  q -c "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
          description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
        SELECT 'rule-' || (g % 50), 'g' || g, '10.3.' || (g % 1000 + 1) / 250 || '.' || (g % 1000 + 1) % 250,
               'alice', 'ops', (ARRAY['紧急','严重','中等严重','警告'])[g % 4 + 1], 's', 'cpu使用率', 'd',
               to_char(timestamp '2024-01-01' + g * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS'),
               CASE WHEN g % 3 = 0 THEN '' ELSE to_char(timestamp '2024-01-01 00:30' + g * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS') END,
               '', '', (ARRAY['待确认','已确认','已完成'])[g % 7 % 3 + 1]
        FROM generate_series($((have + 1)), $n) g"
  # As autovacuum would leave it: statistics and the visibility map up to date.
  q -c "VACUUM ANALYZE alerts"; q -c "VACUUM alerts"
  if [ -n "${ALERT_COUNTS:-}" ]; then
    # The counts of the new rows summed, as the service's pull loop does after each cycle.
    q -c "WITH changed AS (SELECT DISTINCT ip FROM alert_counts WHERE NOT summed),
            taken AS (DELETE FROM alert_counts k USING changed WHERE k.ip = changed.ip
                      RETURNING k.ip, k.ended, k.handle_state, k.n)
          INSERT INTO alert_counts (ip, ended, handle_state, n, summed)
          SELECT ip, ended, handle_state, sum(n), true FROM taken GROUP BY 1, 2, 3 HAVING sum(n) <> 0"
    q -c "VACUUM ANALYZE alert_counts"
  fi
  have=$n
  echo "== $n stored occurrences ($(q -c "SELECT count(*) FROM alerts WHERE ip = ANY('$ips'::text[])") visible)"
  for kind in list search; do
    url="$api?page=1&size=10"; [ $kind = search ] && url="$api?search=true&state=$waiting&page=1&size=10"
    one=$(wrk -t1 -c1 -d5s --latency -H "authToken: $token" "$url")
    s0=$(ticks "$svc_pid"); d0=$(ticks "$pg_main"); g0=0; [ -f "$work/nginx.pid" ] && g0=$(ticks "$(cat "$work/nginx.pid")")
    perf_pid=""
    if [ -n "${PROFILE:-}" ]; then
      mkdir -p "$PROFILE"
      perf record -q -F 499 --call-graph dwarf,16384 -p "$svc_pid" -o "$PROFILE/$kind-$n.data" -- sleep "${D%s}" 2>/dev/null &
      perf_pid=$!
    fi
    load=$(wrk -t2 -c"$C" -d"$D" --latency -H "authToken: $token" "$url")
    [ -z "$perf_pid" ] || wait "$perf_pid"
    s1=$(ticks "$svc_pid"); d1=$(ticks "$pg_main"); g1=0; [ -f "$work/nginx.pid" ] && g1=$(ticks "$(cat "$work/nginx.pid")")
    reqs=$(echo "$load" | served)
    pgb=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M prepared -c"$C" -j2 -T "${D%s}" -D ips="$ips" -D ids="$ids" -f "$work/$kind.sql" vorn_plugin_monitor 2>&1)
    d2=$(ticks "$pg_main")
    txs=$(echo "$pgb" | awk '/number of transactions actually processed/ {print $NF}')
    txs=${txs#*/}
    echo "$kind: CPU per request: service $(per_req "$s0" "$s1" "$reqs") µs, database $(per_req "$d0" "$d1" "$reqs") µs, static gateway $(per_req "$g0" "$g1" "$reqs") µs; database per pgbench transaction $(per_req "$d1" "$d2" "$txs") µs"
    if [ -n "${ALERT_COUNTS:-}" ]; then
      plain=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M prepared -c"$C" -j2 -T "${D%s}" -D ips="$ips" -D ids="$ids" -f "$work/$kind-plain.sql" vorn_plugin_monitor 2>&1)
      echo "$kind: pgbench of the plain count and page $(echo "$plain" | tps) tps"
    fi
    echo "$kind: service p50 $(echo "$one" | p50) ms at one connection, $(echo "$load" | rps) req/s at -c$C (p50 $(echo "$load" | p50) ms); pgbench $(echo "$pgb" | tps) tps; service/pgbench $(ratio "$(echo "$load" | rps)" "$(echo "$pgb" | tps)")"
  done
done
