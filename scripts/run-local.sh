#!/usr/bin/env bash
# Runs the service locally with everything it needs on loopback: a stand-in configuration
# center, a stand-in platform gateway, PostgreSQL, Redis (with a sentinel), a Prometheus whose
# rules file and scrape targets are the service's, a node exporter on 127.0.0.1:9100, an
# Alertmanager that Prometheus sends its alerts to (notifications of the department 研发部 go to
# the webhook stand-in's /department, the others to /default; confirming an alert silences it
# there), and the service itself in .run/.
# With SHARDS=N (2 or more) it runs the sharded layout of packaging/examples instead of the one
# Prometheus: N shards, each a Prometheus that keeps its part of the targets (hashmod on the host)
# with its own service instance (HTTP_PORT, HTTP_PORT+1, ...; working directories .run/shardI),
# a query view that reads every shard, an Alertmanager cluster of two peers, and a second node
# exporter on 127.0.0.3:9100 (with two shards, 127.0.0.1 lands on shard 0 and 127.0.0.3 on
# shard 1; the gateway stand-in then lists host 3 as online).
# Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
shards=${SHARDS:-1}
second_host=127.0.0.3
case "$shards" in ''|*[!0-9]*) echo "SHARDS must be a number" >&2; exit 2 ;; esac

bash scripts/setup.sh
bash scripts/build.sh

run="$root/.run"
mkdir -p "$run"
stackdir=$(mktemp -d /tmp/vorn-local.XXXXXX)
pids=()
pids_cleanup_extra=true
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  $pids_cleanup_extra
  bash "$root/scripts/stack.sh" stop "$stackdir" >/dev/null 2>&1 || true
  rm -rf "$stackdir"
}
trap cleanup EXIT INT TERM

VORN_AM_DEPARTMENT=研发部 bash scripts/stack.sh start "$stackdir"
. "$stackdir/stack.env"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
nacos_port=${NACOS_PORT:-$(free_port)}
http_port=${HTTP_PORT:-8080}
nacos_user=nacos
nacos_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')

/usr/bin/python3 tools/fake_nacos.py --host 127.0.0.1 --port "$nacos_port" \
  --user "$nacos_user" --password "$nacos_password" >"$run/nacos.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$run/nacos.log" && break; sleep 0.1; done

# The remote document points at the local servers.
/usr/bin/python3 - "$nacos_port" <<PY
import json, sys, urllib.request
doc = """
log:
  level: debug
  driver: file
  path: ./log/vorn-monitor.log
  max_file: 3
  max_size: 10485760
http_server:
  server_name: vorn-plugin-monitor
psql_server:
  db_addr: 127.0.0.1
  port: ${VORN_PG_PORT}
  user_name: ${VORN_PG_USER}
  password: '$(printf '%s' "$VORN_PG_PASSWORD" | sed "s/'/''/g")'
  data_base: ${VORN_PG_DB}
redis_server:
  deploy_mode: standalone
  host: 127.0.0.1:${VORN_REDIS_PORT}
  sentinel_hosts: 127.0.0.1:${VORN_SENTINEL_PORT}
  master_name: mymaster
  password: ${VORN_REDIS_PASSWORD}
  defaultDB: 0
  dialTimeout: 5s
"""
body = json.dumps({"dataId": "vorn-monitor", "group": "DEFAULT_GROUP", "content": doc, "type": "yaml"}).encode()
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/_test/config", data=body,
                             headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(req, timeout=5).read()
PY

# The stand-in platform gateway: one token that sees this machine (host 1) and two more
# loopback hosts, and a batch; it answers script runs by posting each host's result back to
# the service's script-result route, so an agent operation on 127.0.0.1 goes end to end.
# It is registered in the configuration center as vorn-gateway, where the service finds it.
gateway_port=${GATEWAY_PORT:-$(free_port)}
gateway_token=${GATEWAY_TOKEN:-local-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')}
/usr/bin/python3 - "$run/gateway.json" "$gateway_token" "$http_port" "$shards" <<'PY'
import json, platform, sys, time
path, token, http_port, shards = sys.argv[1:]
def host(id, ip, os_name, version, arch, status, dept, dept_id):
    return {"id": id, "uuid": "00000000-0000-4000-8000-%012d" % id, "ip": ip,
            "departmentName": dept, "departmentId": dept_id, "operatingSystem": os_name,
            "architecture": arch, "version": version, "agentStatus": status,
            "installTime": time.strftime("%Y-%m-%d %H:%M:%S")}
state = {
    "hosts": [host(1, "127.0.0.1", "Debian", "12", platform.machine(), "在线", "研发部", 1),
              host(2, "127.0.0.2", "CentOS", "7.9", "x86_64", "在线", "研发部", 1),
              host(3, "127.0.0.3", "Ubuntu", "22.04", "aarch64",
                   "在线" if int(shards) > 1 else "离线", "运维部", 2)],
    "batches": [{"id": 1, "createdAt": time.strftime("%Y-%m-%d %H:%M:%S"),
                 "description": "本机与一台测试机", "name": "本地批次", "userName": "admin",
                 "hostIds": [1, 2]}],
    "tokens": {token: {"hosts": "*", "batches": "*"}},
    "callback": {"url": f"http://127.0.0.1:{http_port}/api/vorn-plugin-monitor/hosts/scriptResult",
                 "delay": 1.0},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(state, f, ensure_ascii=False, indent=2)
PY
/usr/bin/python3 tools/fake_gateway.py --host 127.0.0.1 --port "$gateway_port" \
  --preload "$run/gateway.json" >"$run/gateway.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$run/gateway.log" && break; sleep 0.1; done
NACOS_USER="$nacos_user" NACOS_PASSWORD="$nacos_password" \
  /usr/bin/python3 - "$nacos_port" "$gateway_port" <<'PY'
import json, os, sys, urllib.parse, urllib.request
nacos_port, gateway_port = sys.argv[1:]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def post(path, form):
    req = urllib.request.Request(f"http://127.0.0.1:{nacos_port}/nacos/v1{path}", method="POST",
                                 data=urllib.parse.urlencode(form).encode())
    with opener.open(req, timeout=5) as resp:
        return resp.read().decode()
login = json.loads(post("/auth/login", {"username": os.environ["NACOS_USER"],
                                        "password": os.environ["NACOS_PASSWORD"]}))
post("/ns/instance", {"serviceName": "vorn-gateway", "ip": "127.0.0.1", "port": gateway_port,
                      "healthy": "true", "ephemeral": "false",
                      "accessToken": login["accessToken"]})
PY

export PATH="$root/tools/bin:$PATH"
prom_dirs=()
second_am=false
cleanup_prom() {
  for d in "${prom_dirs[@]}"; do
    VORN_PROM_CTL_DIR="$d" "$root/tools/bin/systemctl" stop prometheus >/dev/null 2>&1 || true
  done
  if $second_am; then bash "$root/tools/alertmanager_ctl.sh" stop "$run/alertmanager-1"; fi
  return 0
}
pids_cleanup_extra=cleanup_prom
exporter_hosts=(127.0.0.1)
[ "$shards" -gt 1 ] && exporter_hosts+=("$second_host")
for host in "${exporter_hosts[@]}"; do
  if ! (exec 3<>"/dev/tcp/$host/9100") 2>/dev/null; then
    log="$run/node-exporter.log"
    [ "$host" = 127.0.0.1 ] || log="$run/node-exporter-$host.log"
    prometheus-node-exporter --web.listen-address="$host:9100" >"$log" 2>&1 &
    pids+=($!)
  fi
done

# The local settings of an instance: write_config DIR HTTP_PORT PROMETHEUS_PORT RULES_DIR
write_config() {
  cat >"$1/config.yaml" <<YAML
nacos:
  user_name: $nacos_user
  password: $nacos_password
  ip: 127.0.0.1
  port: $nacos_port
http_server:
  port: $2
  ip: 127.0.0.1
monitor_server:
  ip: 127.0.0.1
  port: $3
  rules_dir: $4
alertmanager:
  url: http://127.0.0.1:$VORN_AM_PORT
install:
  default_db_password: $(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  default_redis_password: $(head -c 12 /dev/urandom | base64 | tr -d '/+=')
YAML
  chmod 600 "$1/config.yaml"
}

echo "stand-in configuration center: http://127.0.0.1:$nacos_port (published documents: /_test/configs)"
echo "stand-in platform gateway: http://127.0.0.1:$gateway_port, registered as vorn-gateway (recorded calls: /_test/calls)"
echo "gateway token (send it as header authToken): $gateway_token"

if [ "$shards" -le 1 ]; then
  # Prometheus: rules from the service's rules file, targets from its route; the stand-in
  # service manager on the service's PATH restarts it.
  prom_port=${PROM_PORT:-$(free_port)}
  promdir="$run/prometheus"
  rm -f "$promdir/pid"
  # Started with its reload endpoint (monitor_server.apply: reload may use it); it also scrapes the
  # service's own metrics.
  VORN_SELF_METRICS="127.0.0.1:$http_port" VORN_ALERTMANAGER="127.0.0.1:$VORN_AM_PORT" \
    bash tools/prometheus_ctl.sh "$promdir" "$prom_port" "http://127.0.0.1:$http_port/api/vorn-plugin-monitor/monitor/targets"
  export VORN_PROM_CTL_DIR="$promdir"
  prom_dirs+=("$promdir")
  write_config "$run" "$http_port" "$prom_port" "$promdir"
  echo "prometheus: http://127.0.0.1:$prom_port (rules file $promdir/node_rules.yaml)"
  echo "alertmanager: http://127.0.0.1:$VORN_AM_PORT (notifications: http://127.0.0.1:$VORN_WEBHOOK_PORT/_test/received)"
  echo "service: http://127.0.0.1:$http_port/api/vorn-plugin-monitor/   (log: $run/log/vorn-monitor.log)"
  cd "$run"
  "$root/build/vorn-plugin-monitor" &
  pids+=($!)
  wait "${pids[-1]}"
  exit
fi

# Sharded: the stack's Alertmanager and a second one form a cluster with the flags of the
# example packaging/examples/prometheus-alertmanager.default.
am_ports=("$VORN_AM_PORT" "$(free_port)")
gossip=("127.0.0.1:$(free_port)" "127.0.0.1:$(free_port)")
bash scripts/stack.sh am-stop "$stackdir"
VORN_AM_PEER="0 ${gossip[*]}" bash tools/alertmanager_ctl.sh start "$stackdir/am" "${am_ports[0]}" \
  "http://127.0.0.1:$VORN_WEBHOOK_PORT" 研发部
second_am=true
VORN_AM_PEER="1 ${gossip[*]}" bash tools/alertmanager_ctl.sh start "$run/alertmanager-1" "${am_ports[1]}" \
  "http://127.0.0.1:$VORN_WEBHOOK_PORT" 研发部

# Each shard: a Prometheus with the shard example's relabelling, notifying both Alertmanager
# peers, and an instance of the service beside it that writes its rules file and serves it the
# targets (every instance serves the same list; the shard keeps its part).
shard_urls=()
for i in $(seq 0 $((shards - 1))); do
  port=$((http_port + i))
  promdir="$run/prometheus-shard$i"
  rm -f "$promdir/pid"
  prom_port=$(free_port)
  VORN_SHARD="$i/$shards" VORN_SELF_METRICS="127.0.0.1:$port" \
    VORN_ALERTMANAGER="127.0.0.1:${am_ports[0]} 127.0.0.1:${am_ports[1]}" \
    bash tools/prometheus_ctl.sh "$promdir" "$prom_port" "http://127.0.0.1:$port/api/vorn-plugin-monitor/monitor/targets"
  prom_dirs+=("$promdir")
  shard_urls+=("http://127.0.0.1:$prom_port")
  mkdir -p "$run/shard$i"
  write_config "$run/shard$i" "$port" "$prom_port" "$promdir"
  echo "shard $i: prometheus http://127.0.0.1:$prom_port (rules file $promdir/node_rules.yaml), service http://127.0.0.1:$port/api/vorn-plugin-monitor/ (log: $run/shard$i/log/vorn-monitor.log)"
done

# The query view: scrapes nothing, reads every shard (the example prometheus-query.yml).
query_port=$(free_port)
VORN_READ_FROM="${shard_urls[*]}" bash tools/prometheus_ctl.sh "$run/prometheus-query" "$query_port" "http://127.0.0.1:1/unused"
prom_dirs+=("$run/prometheus-query")
echo "query view: http://127.0.0.1:$query_port (reads ${shard_urls[*]})"
echo "alertmanager cluster: http://127.0.0.1:${am_ports[0]} and http://127.0.0.1:${am_ports[1]} (notifications: http://127.0.0.1:$VORN_WEBHOOK_PORT/_test/received)"
echo "node exporters: ${exporter_hosts[*]/%/:9100}; install the agent on hosts 1 and 3 to make them targets: 127.0.0.1 lands on shard 0, $second_host on shard 1"

for i in $(seq 0 $((shards - 1))); do
  (cd "$run/shard$i" && VORN_PROM_CTL_DIR="$run/prometheus-shard$i" exec "$root/build/vorn-plugin-monitor") &
  pids+=($!)
done
wait "${pids[-1]}"
