#!/usr/bin/env bash
# Runs the service locally with everything it needs on loopback: a stand-in configuration
# center, PostgreSQL, Redis (with a sentinel), and the service itself in .run/.
# Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
bash scripts/build.sh

run="$root/.run"
mkdir -p "$run"
stackdir=$(mktemp -d /tmp/vorn-local.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash scripts/stack.sh stop "$stackdir" >/dev/null 2>&1 || true
  rm -rf "$stackdir"
}
trap cleanup EXIT INT TERM

bash scripts/stack.sh start "$stackdir"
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

cat >"$run/config.yaml" <<YAML
nacos:
  user_name: $nacos_user
  password: $nacos_password
  ip: 127.0.0.1
  port: $nacos_port
http_server:
  port: $http_port
  ip: 127.0.0.1
monitor_server:
  ip: 127.0.0.1
  port: 9090
install:
  default_db_password: $(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  default_redis_password: $(head -c 12 /dev/urandom | base64 | tr -d '/+=')
YAML
chmod 600 "$run/config.yaml"

echo "stand-in configuration center: http://127.0.0.1:$nacos_port (published documents: /_test/configs)"
echo "service: http://127.0.0.1:$http_port/api/vorn-plugin-monitor/   (log: $run/log/vorn-monitor.log)"
cd "$run"
"$root/build/vorn-plugin-monitor" &
pids+=($!)
wait "${pids[-1]}"
