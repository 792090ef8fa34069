#!/usr/bin/env bash
# Adding one rule end to end (POST /alert/add: the rule validated alone with promtool, the rules
# file rebuilt and validated, Prometheus restarted through the stand-in service manager, the
# rule stored) against a shell script running the same promtool checks, copies and restart on
# the same files. N rules each (default 10), the means compared. APPLY=reload has the service
# apply each new file through Prometheus's reload endpoint instead of the restart (the script
# keeps its restart: compare the service's figures of the two modes). BASE rules are stored before
# the first add (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
N=${N:-10}
APPLY=${APPLY:-restart}
# Set, BASE also has the size of the rules file reported.
detail=${BASE+1}
BASE=${BASE:-20}
work=$(mktemp -d /tmp/vorn-bench-rules.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  VORN_PROM_CTL_DIR="$work/prom" tools/bin/systemctl stop prometheus >/dev/null 2>&1 || true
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
bash tools/prometheus_ctl.sh "$work/prom" "$prom_port" "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/monitor/targets"
export VORN_PROM_CTL_DIR="$work/prom" PATH="$root/tools/bin:$PATH"
start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $prom_port, rules_dir: $work/prom, apply: $APPLY}"
# The stand-in gateway: a rule's host must be one the caller's token sees, at the address the
# platform gives it (host 1, 10.4.0.1, seen by the token t).
gw_port=$(free_port)
printf '%s' '{"hosts": [{"id": 1, "ip": "10.4.0.1", "agentStatus": "在线"}], "tokens": {"t": {"hosts": [1]}}}' >"$work/gateway.json"
/usr/bin/python3 tools/fake_gateway.py --host 127.0.0.1 --port "$gw_port" --preload "$work/gateway.json" >"$work/gateway.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$gw_port/_test/state" && break; sleep 0.1; done
curl -fs -X POST "http://127.0.0.1:$nacos_port/nacos/v1/ns/instance?serviceName=vorn-gateway&ip=127.0.0.1&port=$gw_port&healthy=true&ephemeral=false" >/dev/null
# BASE rules stored already; the new ones go to a host that carries the agent.
q -c "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES (1, '10.4.0.1', '1.6.1', '2024-01-01 00:00:00')"
q -c "INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, batches, user_id, user_name, department_id, department_name)
      SELECT 'base-' || g, '', 'cpu使用率', '80', '60', '紧急', md5(g::text), '', 1, 'alice', 1, 'ops' FROM generate_series(1, $BASE) g"
q -c "INSERT INTO rule_targets (rule_id, ip, host_id) SELECT id, '10.4.0.1', 1 FROM rules"
user=$(/usr/bin/python3 -c 'import json, urllib.parse; print(urllib.parse.quote(json.dumps({"userId": 1, "userName": "alice", "departmentId": 1, "departmentName": "ops"})))')

now() { date +%s.%N; }
service_total=0
for i in $(seq "$N"); do
  body="{\"alertName\":\"bench-$i\",\"desc\":\"\",\"metrics\":\"cpu使用率\",\"threshold\":\"$((70 + i))\",\"duration\":\"60\",\"severity\":\"紧急\",\"alertTargets\":[{\"ip\":\"10.4.0.1\",\"hostId\":1}]}"
  t0=$(now)
  answer=$(curl -s -X POST -H "Content-Type: application/json" -H "authToken: t" -H "currentIp: 10.4.0.9" -H "user: $user" \
    --data "$body" "http://127.0.0.1:$svc_port/api/vorn-plugin-monitor/alert/add")
  t1=$(now)
  case "$answer" in *'"code":200'*) ;; *) echo "the service refused the rule: $answer"; exit 1 ;; esac
  service_total=$(/usr/bin/python3 -c "print($service_total + $t1 - $t0)")
done

# The same steps by hand on the same files: the candidate alone, the backup, the whole file,
# the two checks, the restart.
cp "$work/prom/node_rules.yaml" "$work/whole.yaml"
cat >"$work/candidate.yaml" <<'YAML'
groups:
- name: test
  rules:
  - alert: bench
    expr: 100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle',group='x',userName='',departmentName=''}[5m])) * 100) > 80
    for: 60s
    labels:
      severity: 紧急
      metric: cpu使用率
    annotations:
      description: "CPU使用大于80%，当前使用率{{ $value }}%. "
      summary: CPU使用率过高,请尽快处理!
YAML
script_total=0
for i in $(seq "$N"); do
  t0=$(now)
  bash -c '
    d=$1
    cp "$d/../candidate.yaml" "$d/test.yaml"
    promtool check config --lint=none "$d/prometheus.yml" >/dev/null 2>&1
    promtool check rules --lint=none "$d/test.yaml" >/dev/null 2>&1
    rm -f "$d/test.yaml"
    cp "$d/node_rules.yaml" "$d/node_rules.yaml.bak"
    cp "$d/../whole.yaml" "$d/node_rules.yaml"
    promtool check config --lint=none "$d/prometheus.yml" >/dev/null 2>&1
    promtool check rules --lint=none "$d/node_rules.yaml" >/dev/null 2>&1
    systemctl stop prometheus && systemctl start prometheus
  ' _ "$work/prom"
  t1=$(now)
  script_total=$(/usr/bin/python3 -c "print($script_total + $t1 - $t0)")
done
s=$(/usr/bin/python3 -c "print(round($service_total / $N * 1000, 1))"); r=$(/usr/bin/python3 -c "print(round($script_total / $N * 1000, 1))")
echo "add one rule ($APPLY): service $s ms, script $r ms (means of $N); service/script $(/usr/bin/python3 -c "print(round($s / $r, 2))")"
if [ -n "$detail" ]; then
  echo "rules stored before: $BASE; rules file after the adds: $(grep -c -- '- alert:' "$work/prom/node_rules.yaml") rules, $(stat -c %s "$work/prom/node_rules.yaml") bytes"
fi
