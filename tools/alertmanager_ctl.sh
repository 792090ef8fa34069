#!/usr/bin/env bash
# Starts or stops an Alertmanager for tests and local runs, on loopback, clustering off unless asked:
#   alertmanager_ctl.sh start DIR PORT WEBHOOK_BASE DEPARTMENT
#   alertmanager_ctl.sh stop DIR
# DIR receives alertmanager.yml, the data directory, the log and the pid file. The routing:
# alerts are grouped per alert (name, rule group, instance); those whose departmentName label is
# DEPARTMENT go to the receiver "department" (WEBHOOK_BASE/department), all others to
# "default" (WEBHOOK_BASE/default). "start" with only DIR starts it again with the
# configuration already written. Waits until it answers. With VORN_AM_PEER="N GOSSIP..." (its
# number from 0 and every peer's gossip host:port) it is that peer of a cluster, with the flags
# of the example packaging/examples/prometheus-alertmanager.default (tools/shard_config.py).
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?directory}
mkdir -p "$dir/data"

stop() {
  local pid
  pid=$(cat "$dir/pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
}

start() {
  if [ $# -ge 3 ]; then
    local port=$1 base=$2 department=$3
    echo "$port" >"$dir/port"
    if [ -n "${VORN_AM_PEER:-}" ]; then
      # shellcheck disable=SC2086  # the peer's number, then one argument per peer
      /usr/bin/python3 "$(dirname "$0")/shard_config.py" alertmanager $VORN_AM_PEER >"$dir/cluster-args"
    else
      echo "--cluster.listen-address=" >"$dir/cluster-args"
    fi
    cat >"$dir/alertmanager.yml" <<YAML
route:
  receiver: default
  group_by: [alertname, group, instance]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
  routes:
    - matchers: ['departmentName="$department"']
      receiver: department
receivers:
  - name: default
    webhook_configs:
      - url: $base/default
  - name: department
    webhook_configs:
      - url: $base/department
YAML
  fi
  local port cluster
  port=$(cat "$dir/port")
  mapfile -t cluster <"$dir/cluster-args"
  setsid prometheus-alertmanager --config.file="$dir/alertmanager.yml" --storage.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" "${cluster[@]}" --log.level=warn \
    >>"$dir/alertmanager.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "alertmanager did not become ready on port $port" >&2
  cat "$dir/alertmanager.log" >&2
  return 1
}

case "$cmd" in
  start) shift 2; start "$@" ;;
  stop) stop ;;
  *) echo "usage: $0 start DIR [PORT WEBHOOK_BASE DEPARTMENT] | stop DIR" >&2; exit 2 ;;
esac
