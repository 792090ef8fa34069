#!/usr/bin/env bash
# The Prometheus side, each figure beside a reference in the same run (see bench/README.md):
#   1. GET /monitor/targets with 1,000 hosts and 200 rules of 5 targets (HOSTS, RULES), wrk -c32,
#      against pgbench -c32 running the same statements;
#   2. GET /monitor/query?query=up through the proxy against the same query sent directly and
#      through nginx reverse-proxying the same Prometheus (upstream keepalive); SYSCALLS=1 adds
#      the system calls per request of both proxies;
#   3. one ingestion cycle of 10,000 newly firing alerts (ALERTS; answer recorded in a file, served
#      by a static stand-in) against psql inserting the same rows one transaction per row;
#   4. the service's idle resident memory after start.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
D=${DURATION:-10s}
# Any of HOSTS, RULES, ALERTS set (or DETAIL=1) adds the sizes, the peak memory and, for the
# targets, the median at one connection.
detail=${DETAIL:-${HOSTS+1}${RULES+1}${ALERTS+1}}; [ "$detail" = 0 ] && detail=
# The ingestion cycle of section 3 runs store_bench (STORE_BENCH=path for another build's).
store_bench=${STORE_BENCH:-./build/store_bench}
work=$(mktemp -d /tmp/vorn-bench-prom.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  VORN_PROM_CTL_DIR="$work/prom" tools/bin/systemctl stop prometheus >/dev/null 2>&1 || true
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

svc_port=$(free_port); prom_port=$(free_port)
bash tools/prometheus_ctl.sh "$work/prom" "$prom_port" "http://127.0.0.1:1/none"
start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1, workers: ${WORKERS:-16}, io_threads: ${IO_THREADS:-0}}
monitor_server: {ip: 127.0.0.1, port: $prom_port, rules_dir: $work/prom}
psql_pool: {max_conns: ${CONNS:-10}}"
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$svc_pid/status)

# Data: HOSTS monitored hosts (default 1,000), RULES rules (default 200) of HOSTS/RULES targets
# each, every host the target of one rule.
HOSTS=${HOSTS:-1000}; RULES=${RULES:-200}; per_rule=$((HOSTS / RULES))
# The address of host g: 10.1.(g/250).(g%250) up to 62,499, then on into 10.2 and up.
q -v hosts="$HOSTS" -v rules="$RULES" -v per="$per_rule" <<'SQL'
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
  SELECT g, '10.' || (1 + g / 62500) || '.' || (g / 250 % 250) || '.' || (g % 250), '1.6.1', '2024-01-01 00:00:00'
  FROM generate_series(1, :hosts) g;
INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label,
                   batches, user_id, user_name, department_id, department_name)
  SELECT 'rule-' || g, '', 'cpu使用率', '80', '60', '紧急', md5(g::text), '', 1, 'alice', 1, 'ops'
  FROM generate_series(1, :rules) g;
INSERT INTO rule_targets (rule_id, ip, host_id)
  SELECT r, '10.' || (1 + h / 62500) || '.' || (h / 250 % 250) || '.' || (h % 250), h
  FROM generate_series(1, :rules) r, generate_series(1, :per) t, LATERAL (SELECT (r - 1) * :per + t AS h) x;
SQL
# The statements the service runs for one document, prepared, at the same concurrency.
# The rule ids read by the second statement are bound as the third one's parameter, as the
# service does.
cat >"$work/targets.sql" <<'SQL'
SELECT array_agg(ip ORDER BY id DESC) FROM monitor_host_lists GROUP BY id / 1000 ORDER BY id / 1000 DESC;
SELECT array_agg(id ORDER BY id DESC) AS ids, array_agg(alert_label ORDER BY id DESC) AS labels, array_agg(user_name ORDER BY id DESC) AS users, array_agg(department_name ORDER BY id DESC) AS depts FROM rules \gset
SELECT rule_id, array_agg(ip ORDER BY id) FROM rule_targets WHERE rule_id = ANY(CAST(:ids AS bigint[])) GROUP BY rule_id ORDER BY rule_id DESC;
SQL
# SECTIONS="1 2" runs only those sections (memory is always reported).
want() { [[ " ${SECTIONS:-1 2 3} " == *" $1 "* ]]; }

if want 1; then
echo "== 1. targets document: wrk -c32 against pgbench -c32 running the same statements"
[ "${PROFILE:-}" = targets ] && perf record -F 499 -g -p "$svc_pid" -o /tmp/vorn-targets.perf -- sleep 5 >/dev/null 2>&1 &
targets_url="http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/targets"
if [ -n "$detail" ]; then
  # One answer alone, then wrk at one connection (and pgbench -c1 of the same statements): the
  # document's size, the median, and the growth of the resident high-water mark over the
  # resident size before (the mark reset first through clear_refs).
  kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$svc_pid/status"; }
  rss0=$(kb VmRSS); echo 5 >"/proc/$svc_pid/clear_refs"
  doc_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$targets_url")
  hwm0=$(kb VmHWM)
  rss1=$(kb VmRSS); echo 5 >"/proc/$svc_pid/clear_refs"
  one=$(wrk -t1 -c1 -d"$D" --timeout 60s --latency "$targets_url")
  hwm1=$(kb VmHWM)
  pgb1=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M prepared -c1 -j1 -T "${D%s}" -f "$work/targets.sql" vorn_plugin_monitor 2>&1)
  echo "data: $HOSTS hosts, $RULES rules of $per_rule targets; document $doc_bytes bytes"
  echo "one connection: $(echo "$one" | rps) req/s, p50 $(echo "$one" | awk '$1=="50%" {print $2}'); pgbench $(echo "$pgb1" | tps) tps, latency average $(echo "$pgb1" | awk '/^latency average/ {print $4, $5}')"
  echo "peak growth, first answer: $((hwm0 - rss0)) kB over $rss0 kB ($(ratio "($hwm0 - $rss0) * 1024" "$doc_bytes") x the document)"
  echo "peak growth, one connection: $((hwm1 - rss1)) kB over $rss1 kB ($(ratio "($hwm1 - $rss1) * 1024" "$doc_bytes") x the document)"
  rss2=$(kb VmRSS); echo 5 >"/proc/$svc_pid/clear_refs"
fi
# Two alternating rounds of each, so that a slow spell of the machine weighs on both sides.
svc_rps=0; pgb_tps=0
for round in 1 2; do
  # A large document takes seconds under -c32: wrk's own time-out (2 s) would cut those answers.
  svc=$(wrk -t2 -c32 -d"$D" --timeout 60s --latency "$targets_url")
  pgb=$(pgbench -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -n -M prepared -c32 -j2 -T "${D%s}" -f "$work/targets.sql" vorn_plugin_monitor 2>&1)
  r_svc=$(echo "$svc" | rps); r_pgb=$(echo "$pgb" | tps)
  echo "round $round: service $r_svc req/s (p50 $(echo "$svc" | awk '$1=="50%" {print $2}')), pgbench $r_pgb tps"
  echo "$svc" | grep -i 'socket errors' || true
  svc_rps=$(/usr/bin/python3 -c "print($svc_rps + $r_svc / 2)"); pgb_tps=$(/usr/bin/python3 -c "print($pgb_tps + $r_pgb / 2)")
done
echo "service: $svc_rps req/s, pgbench: $pgb_tps tps (means)"
echo "ratio service/pgbench: $(ratio "$svc_rps" "$pgb_tps")"
[ -n "$detail" ] && echo "peak growth, 32 connections: $(($(kb VmHWM) - rss2)) kB over $rss2 kB ($(ratio "($(kb VmHWM) - $rss2) * 1024" "$doc_bytes") x the document)"
fi

if want 2; then

echo "== 2. query proxy: wrk -c32 through the service against Prometheus directly and through nginx; latency at one connection"
# nginx as the reference reverse proxy: one worker per core, kept upstream connections, no
# access log (the service at log level info writes no line per proxied request either).
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  upstream prom { server 127.0.0.1:$prom_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location /api/vorn-plugin-monitor/monitor/ {
      rewrite ^/api/vorn-plugin-monitor/monitor/(.*)\$ /api/v1/\$1 break;
      proxy_pass http://prom;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
nginx -c "$work/nginx.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/vorn-plugin-monitor/monitor/query?query=up" && break; sleep 0.1; done
direct=$(wrk -t2 -c32 -d"$D" --latency "http://127.0.0.1:$prom_port/api/v1/query?query=up")
# CPU time (clock ticks) of the service, and of nginx's workers, around the loaded runs: the
# proxy's own cost per request, steadier than rates on a machine whose speed drifts.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14+$15}' /proc/$p/stat))); done; echo $t; }
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
n_t0=$(ticks $nginx_workers)
vianginx=$(wrk -t2 -c32 -d"$D" --latency "http://127.0.0.1:$nginx_port/api/vorn-plugin-monitor/monitor/query?query=up")
n_t1=$(ticks $nginx_workers)
# PROFILE=proxy|targets records the service with perf during that section (perf.data in /tmp).
[ "${PROFILE:-}" = proxy ] && perf record -F 999 --call-graph dwarf,16384 -p "$svc_pid" -o /tmp/vorn-proxy.perf -- sleep 5 >/dev/null 2>&1 &
s_t0=$(ticks "$svc_pid")
proxied=$(wrk -t2 -c32 -d"$D" --latency "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/query?query=up")
s_t1=$(ticks "$svc_pid")
# Unloaded, the added latency is the hop's own; under -c32 the p50 is the queue (connections
# divided by the rate) and follows from the rates.
direct1=$(wrk -t1 -c1 -d5s --latency "http://127.0.0.1:$prom_port/api/v1/query?query=up")
proxied1=$(wrk -t1 -c1 -d5s --latency "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/query?query=up")
nginx1=$(wrk -t1 -c1 -d5s --latency "http://127.0.0.1:$nginx_port/api/vorn-plugin-monitor/monitor/query?query=up")
# A second round of the loaded proxied and nginx runs, alternating, so that a slow spell of the
# machine weighs on both.
proxied2=$(wrk -t2 -c32 -d"$D" --latency "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/query?query=up")
vianginx2=$(wrk -t2 -c32 -d"$D" --latency "http://127.0.0.1:$nginx_port/api/vorn-plugin-monitor/monitor/query?query=up")
d_rps=$(echo "$direct" | rps); p_rps=$(echo "$proxied" | rps)
n_rps=$(echo "$vianginx" | rps)
p_rps2=$(echo "$proxied2" | rps); n_rps2=$(echo "$vianginx2" | rps)
d50=$(echo "$direct" | p50); p50v=$(echo "$proxied" | p50)
d1=$(echo "$direct1" | p50); p1=$(echo "$proxied1" | p50); n1=$(echo "$nginx1" | p50)
n50=$(echo "$vianginx" | p50); p50b=$(echo "$proxied2" | p50); n50b=$(echo "$vianginx2" | p50)
echo "direct:  $d_rps req/s, p50 ${d50} ms (one connection: p50 ${d1} ms)"
echo "proxied: $p_rps, $p_rps2 req/s, p50 ${p50v}, ${p50b} ms (one connection: p50 ${p1} ms)"
echo "nginx:   $n_rps, $n_rps2 req/s, p50 ${n50}, ${n50b} ms (one connection: p50 ${n1} ms)"
echo "ratio proxied/direct: $(ratio "$p_rps" "$d_rps")"
echo "ratio service/nginx (means of two rounds): $(ratio "($p_rps+$p_rps2)" "($n_rps+$n_rps2)")"
hz=$(getconf CLK_TCK); secs=${D%s}
echo "CPU per request: service $(/usr/bin/python3 -c "print(round(($s_t1-$s_t0)/$hz/($p_rps*$secs)*1e6, 1))") µs, nginx workers $(/usr/bin/python3 -c "print(round(($n_t1-$n_t0)/$hz/($n_rps*$secs)*1e6, 1))") µs"
echo "added p50, one connection: $(/usr/bin/python3 -c "print(round($p1-$d1, 3))") ms; under -c32: $(/usr/bin/python3 -c "print(round($p50v-$d50, 3))") ms"
# SYSCALLS=1: one more loaded run of each proxy with perf counting the system calls of the
# service's process or of nginx's workers (tracepoints: the calls are counted, not slowed by a
# tracer), per request served.
if [ -n "${SYSCALLS:-}" ]; then
  # Under scripts/netns-run.sh the fresh sysfs hides the tracing file system (mounted in that
  # namespace only).
  [ -d /sys/kernel/tracing/events ] || mount -t tracefs nodev /sys/kernel/tracing
  calls=sendto,sendmsg,write,writev,recvfrom,recvmsg,read,readv,epoll_wait,epoll_ctl,futex,accept4,close
  events="raw_syscalls:sys_enter,$(echo "$calls" | sed 's/\([a-z0-9_]*\)/syscalls:sys_enter_\1/g')"
  per_request() {  # per_request NAME PIDS URL
    local out reqs counter
    # and the receives that found nothing (EAGAIN)
    perf stat -x, -e "$events" -e syscalls:sys_exit_recvfrom --filter 'ret == -11' \
      -e syscalls:sys_exit_recvmsg --filter 'ret == -11' \
      -p "$(echo $2 | tr ' ' ',')" -o "$work/perf-stat.csv" &
    counter=$!
    sleep 0.5
    out=$(wrk -t2 -c32 -d"$D" "$3")
    kill -INT "$counter"; wait "$counter" || true
    reqs=$(echo "$out" | served)
    echo "$1: system calls per request ($reqs requests):" $(awk -F, -v n="$reqs" \
      '$3 ~ /sys_(enter|exit)/ && $1+0 > 0 {e=$3; if (e ~ /sys_exit_/) {sub(/.*sys_exit_/, "", e); e=e "(EAGAIN)"}
         else {sub(/.*sys_enter_?/, "", e); if (e=="") e="all"}; printf "%s %.2f  ", e, $1/n}' \
      "$work/perf-stat.csv")
  }
  per_request service "$svc_pid" "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/query?query=up"
  per_request nginx "$nginx_workers" "http://127.0.0.1:$nginx_port/api/vorn-plugin-monitor/monitor/query?query=up"
fi

fi

if want 3; then
echo "== 3. one ingestion cycle of 10,000 new alerts against psql one transaction per row"
ALERTS=${ALERTS:-10000}
[ -n "$detail" ] && echo "data: $ALERTS alerts in one answer"
# The instance of alert i: 10.2.(i/250).(i%250) up to 62,499, then on into 10.3 and up.
/usr/bin/python3 - "$ALERTS" >"$work/alerts.json" <<'PY'
import json, sys
alerts = [{"labels": {"alertname": "rule-%d" % (i % 200), "group": "g%d" % (i % 200), "userName": "alice",
                      "departmentName": "ops", "instance": "10.%d.%d.%d:9100" % (2 + i // 62500, i // 250 % 250, i % 250),
                      "job": "node", "severity": "紧急", "metric": "cpu使用率"},
           "annotations": {"description": "CPU使用大于80%，当前使用率93%. ", "summary": "CPU使用率过高,请尽快处理!"},
           "state": "firing", "activeAt": "2024-05-01T16:30:05.123Z", "value": "9.3e+01"} for i in range(int(sys.argv[1]))]
print(json.dumps({"status": "success", "data": {"alerts": alerts}}))
PY
mkdir -p "$work/static/api/v1" && cp "$work/alerts.json" "$work/static/api/v1/alerts"
static_port=$(free_port)
(cd "$work/static" && exec /usr/bin/python3 -m http.server "$static_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$static_port/api/v1/alerts" && break; sleep 0.1; done
q -c "CREATE DATABASE bench_ingest_psql" -c "CREATE DATABASE bench_ingest"
BENCH_DB=bench_ingest_psql "$store_bench" query >/dev/null 2>&1
cols="alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state"
/usr/bin/python3 - "$cols" "$ALERTS" >"$work/inserts.sql" <<'PY'
import sys
for i in range(int(sys.argv[2])):
    print("INSERT INTO alerts (%s) VALUES ('rule-%d', 'g%d', '10.%d.%d.%d', 'alice', 'ops', '紧急', "
          "'CPU使用率过高,请尽快处理!', 'cpu使用率', 'CPU使用大于80%%，当前使用率93%%. ', '2024-05-02 00:30:05', "
          "'', '', '', '待确认');" % (sys.argv[1], i % 200, i % 200, 2 + i // 62500, i // 250 % 250, i % 250))
PY
t0=$(date +%s.%N); psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d bench_ingest_psql -qAt -f "$work/inserts.sql"; t1=$(date +%s.%N)
psql_rate=$(/usr/bin/python3 -c "print($ALERTS/($t1-$t0))")
if [ -n "$detail" ]; then
  # The peak resident size of the whole run (GNU time), less that of the same run on an answer of
  # one alert served beside it (a database of its own).
  mkdir -p "$work/static1/api/v1"
  /usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); d["data"]["alerts"] = d["data"]["alerts"][:1]; print(json.dumps(d))' \
    "$work/alerts.json" >"$work/static1/api/v1/alerts"
  static1_port=$(free_port)
  (cd "$work/static1" && exec /usr/bin/python3 -m http.server "$static1_port" --bind 127.0.0.1 >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$static1_port/api/v1/alerts" && break; sleep 0.1; done
  q -c "CREATE DATABASE bench_ingest_one"
  base_kb=$(BENCH_DB=bench_ingest_one BENCH_ALERTS_ADDR=127.0.0.1:$static1_port /usr/bin/time -f 'maxrss=%M' "$store_bench" ingest 2>&1 >/dev/null | sed -n 's/^maxrss=//p')
  ing=$(BENCH_DB=bench_ingest BENCH_ALERTS_ADDR=127.0.0.1:$static_port /usr/bin/time -f 'maxrss=%M' "$store_bench" ingest 2>"$work/ingest.err" | tail -1)
  peak_kb=$(sed -n 's/^maxrss=//p' "$work/ingest.err")
  answer_bytes=$(stat -c %s "$work/alerts.json")
else
  ing=$(BENCH_DB=bench_ingest BENCH_ALERTS_ADDR=127.0.0.1:$static_port "$store_bench" ingest 2>/dev/null | tail -1)
fi
echo "service: $ing"
ing_rate=$(echo "$ing" | sed -E 's/.* rate=([0-9.]+).*/\1/')
echo "psql:    rate=$(printf '%.0f' "$psql_rate")/s"
echo "ratio service/psql: $(ratio "$ing_rate" "$psql_rate")"
echo "rows after the unchanged cycle: $(psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d bench_ingest -qAt -c 'SELECT count(*) FROM alerts')"
if [ -n "$detail" ]; then
  echo "occurrences stored more than once: $(psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d bench_ingest -qAt -c \
    'SELECT count(*) FROM (SELECT 1 FROM alerts GROUP BY alert_name, group_id, ip HAVING count(*) > 1) d')"
  echo "answer $answer_bytes bytes; peak resident $peak_kb kB against $base_kb kB on one alert: growth $((peak_kb - base_kb)) kB ($(ratio "($peak_kb - $base_kb) * 1024" "$answer_bytes") x the answer)"
fi

fi

echo "== 4. idle resident memory after start: $((rss_kb / 1024)) MB ($rss_kb kB)"
