# Shared by the benchmarks (sourced): free ports, and the service started beside a stand-in
# configuration center whose remote document points at the stack in $work/stack. Expects
# root, work and the pids array of the sourcing script, and stack.env already loaded.

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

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
  kill -0 "$svc_pid" || { echo "the service did not start:"; tail -5 "$work/svc/log/vorn-monitor.log"; exit 1; }
}
