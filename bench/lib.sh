# Shared by the benchmarks (sourced): free ports, and the service started beside a stand-in
# configuration center whose remote document points at the stack in $work/stack. Expects
# root, work and the pids array of the sourcing script, and stack.env already loaded.

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Figures read from the tools' reports (standard input): wrk's median in ms, its requests per
# second and its count of requests served, pgbench's transactions per second; ratio A B is A/B
# to two places.
p50() { awk '$1=="50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}'; }
rps() { awk '/Requests\/sec/ {print $2}'; }
served() { awk '/requests in/ {print $1}'; }
tps() { awk '/^tps/ {print $3; exit}'; }
ratio() { /usr/bin/python3 -c "print(round($1/$2, 2))"; }

# start_service PORT LOCAL_YAML: starts the stand-in center with the remote document, writes
# $work/svc/config.yaml (the center's address followed by LOCAL_YAML, whose http_server port is
# PORT) and starts the service there; sets svc_pid once it answers on PORT.
start_service() {
  # nacos_port stays set for the caller (to register stand-ins there).
  nacos_port=$(free_port)
  /usr/bin/python3 "$root/tools/fake_nacos.py" --port "$nacos_port" >"$work/nacos.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$work/nacos.log" && break; sleep 0.1; done
  /usr/bin/python3 - "$nacos_port" <<PY
import json, sys, urllib.request
doc = """
log: {level: ${LOG_LEVEL:-info}, driver: file, path: ./log/vorn-monitor.log}
http_server: {server_name: vorn-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: '$VORN_PG_PORT', user_name: postgres, password: '$(printf '%s' "$VORN_PG_PASSWORD" | sed "s/'/''/g")', data_base: vorn_plugin_monitor}
redis_server: {deploy_mode: standalone, host: '127.0.0.1:$VORN_REDIS_PORT', password: '$VORN_REDIS_PASSWORD', dialTimeout: 5s}
"""
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/_test/config", method="POST",
    data=json.dumps({"dataId": "vorn-monitor", "group": "DEFAULT_GROUP", "content": doc, "type": "yaml"}).encode())
urllib.request.urlopen(req, timeout=5).read()
PY
  mkdir -p "$work/svc"
  printf 'nacos: {ip: 127.0.0.1, port: %s}\n%s\n' "$nacos_port" "$2" >"$work/svc/config.yaml"
  (cd "$work/svc" && exec "${VORN_BIN:-$root/build/vorn-plugin-monitor}" >"$work/svc.out" 2>&1) &
  svc_pid=$!
  pids+=($svc_pid)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && break; sleep 0.1; done
  sleep 1
  kill -0 "$svc_pid" || { echo "the service did not start:"; tail -n 5 "$work/svc.out" "$work/svc/log/vorn-monitor.log"; exit 1; }
}

# start_monitor_env: the environment of the fault and soak benchmarks, every process on
# loopback. The stack; the stand-in gateway with 50 hosts 10.9.0.1-50 and one batch, all seen
# by the token $gw_token; the alert source (tools/alert_source.py: a gauge per occurrence of
# alerts that come and go) and a real Prometheus in $work/prom that scrapes it, fires alerting
# rules on it, carries the service's rules file and is restarted through tools/bin/systemctl;
# the service reaches that Prometheus through the source, which records every alerts answer in
# $work/served.jsonl; the service runs with pull_period 1s and gateway timeout 3s (or
# $GATEWAY_TIMEOUT), the gateway
# registered in the center as vorn-gateway and the 50 hosts recorded as monitored. Sets
# gw_port, gw_token, src_port, prom_port, svc_port (and nacos_port, svc_pid through
# start_service) and writes $work/env.json with
# the addresses, the process ids and the command lines the drivers need to stop and start the
# stand-ins again.
start_monitor_env() {
  bash scripts/stack.sh start "$work/stack" >/dev/null
  set -a; . "$work/stack/stack.env"; set +a
  export PGPASSWORD="$VORN_PG_PASSWORD"

  gw_token=bench-token-$RANDOM$RANDOM
  /usr/bin/python3 - "$work/gateway.json" "$gw_token" <<'PY'
import json, sys
path, token = sys.argv[1:]
hosts = [{"id": i, "uuid": "uuid-%d" % i, "ip": "10.9.0.%d" % i, "departmentName": "ops", "departmentId": 1,
          "operatingSystem": "CentOS", "architecture": "x86_64", "version": "7.9", "agentStatus": "在线",
          "installTime": "2024-01-01 00:00:00"} for i in range(1, 51)]
batches = [{"id": 10, "createdAt": "2024-01-01 00:00:00", "name": "all", "userName": "alice", "hostIds": list(range(1, 51))}]
json.dump({"hosts": hosts, "batches": batches, "tokens": {token: {"hosts": "*", "batches": "*"}}}, open(path, "w"))
PY
  gw_port=$(free_port)
  gw_cmd=(/usr/bin/python3 "$root/tools/fake_gateway.py" --host 127.0.0.1 --port "$gw_port" --preload "$work/gateway.json")
  "${gw_cmd[@]}" >>"$work/gateway.log" 2>&1 &
  gw_pid=$!; pids+=($gw_pid)

  src_port=$(free_port)
  prom_port=$(free_port)
  src_cmd=(/usr/bin/python3 "$root/tools/alert_source.py" --port "$src_port" --record "$work/served.jsonl"
           --prometheus "http://127.0.0.1:$prom_port" --epoch "$(date +%s.%N)" --seed "$RANDOM")
  "${src_cmd[@]}" >>"$work/source.log" 2>&1 &
  src_pid=$!; pids+=($src_pid)
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$src_port/_test/ready" && break; sleep 0.1; done

  mkdir -p "$work/prom"
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import alert_source
sys.stdout.write(alert_source.rules_document())' "$root/tools" >"$work/prom/source_rules.yaml"
  bash tools/prometheus_ctl.sh "$work/prom" "$prom_port" "http://127.0.0.1:1/none" \
    "127.0.0.1:$src_port" "$work/prom/source_rules.yaml"
  export VORN_PROM_CTL_DIR="$work/prom" PATH="$root/tools/bin:$PATH"

  svc_port=$(free_port)
  start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $src_port, rules_dir: $work/prom, pull_period: 1s}
gateway: {timeout: ${GATEWAY_TIMEOUT:-3s}}"
  local nacos_pid=${pids[-2]}  # start_service adds the center, then the service
  curl -fs -X POST "http://127.0.0.1:$nacos_port/nacos/v1/ns/instance?serviceName=vorn-gateway&ip=127.0.0.1&port=$gw_port&healthy=true&ephemeral=false" >/dev/null
  psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d vorn_plugin_monitor -qAt -c \
    "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
     SELECT i, '10.9.0.' || i, '1.6.1', '2024-01-01 00:00:00' FROM generate_series(1, 50) i"

  /usr/bin/python3 - "$work/env.json" <<PY
import json, sys
json.dump({
    "work": "$work", "root": "$root",
    "svc": {"port": $svc_port, "pid": $svc_pid, "log": "$work/svc/log/vorn-monitor.log"},
    "nacos": {"port": $nacos_port, "pid": $nacos_pid,
              "cmd": ["/usr/bin/python3", "$root/tools/fake_nacos.py", "--port", "$nacos_port"], "log": "$work/nacos.log"},
    "gateway": {"port": $gw_port, "pid": $gw_pid, "token": "$gw_token", "cmd": $(printf '%s\n' "${gw_cmd[@]}" | /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().split("\n")[:-1]))'), "log": "$work/gateway.log"},
    "source": {"port": $src_port, "pid": $src_pid, "cmd": $(printf '%s\n' "${src_cmd[@]}" | /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().split("\n")[:-1]))'),
               "record": "$work/served.jsonl", "log": "$work/source.log"},
    "stack": {"sh": "$root/scripts/stack.sh", "dir": "$work/stack"},
    "pg": {"port": $VORN_PG_PORT, "db": "vorn_plugin_monitor"},
    "redis": {"port": $VORN_REDIS_PORT, "password": "$VORN_REDIS_PASSWORD"},
    "prom": {"port": $prom_port, "dir": "$work/prom"},
}, open(sys.argv[1], "w"), indent=1)
PY
}

# begin_monitor_env NAME: a fresh work directory $work (/tmp/vorn-bench-NAME.*), the pids array,
# and stop_monitor_env when the calling script exits.
begin_monitor_env() {
  work=$(mktemp -d "/tmp/vorn-bench-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap stop_monitor_env EXIT
}

# stop_monitor_env: stops what start_monitor_env started and what the drivers started again,
# and removes $work unless KEEP=1 (for an EXIT trap).
stop_monitor_env() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/restarted.pids" ] && while read -r p; do kill "$p" 2>/dev/null || true; done <"$work/restarted.pids"
  VORN_PROM_CTL_DIR="$work/prom" tools/bin/systemctl stop prometheus >/dev/null 2>&1 || true
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  if [ "${KEEP:-}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}

# begin_plain_env NAME: a fresh work directory $work (/tmp/vorn-bench-NAME.*), the pids array,
# the stack started and its stack.env loaded, an alert source answering an empty list (as the
# service needs at start) on $alerts_port, and the service on loopback with nothing else set
# (svc_port, svc_pid); everything stopped and $work removed when the calling script exits.
begin_plain_env() {
  work=$(mktemp -d "/tmp/vorn-bench-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap stop_plain_env EXIT
  bash scripts/stack.sh start "$work/stack" >/dev/null
  set -a; . "$work/stack/stack.env"; set +a
  alerts_port=$(free_port)
  mkdir -p "$work/alerts/api/v1"
  printf '{"status":"success","data":{"alerts":[]}}' >"$work/alerts/api/v1/alerts"
  (cd "$work/alerts" && exec /usr/bin/python3 -m http.server "$alerts_port" --bind 127.0.0.1 >/dev/null 2>&1) &
  pids+=($!)
  svc_port=$(free_port)
  start_service "$svc_port" "http_server: {port: $svc_port, ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: $alerts_port, rules_dir: $work/svc}"
}

# The service's resident memory in kB.
svc_rss() { awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status"; }

stop_plain_env() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash scripts/stack.sh stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
