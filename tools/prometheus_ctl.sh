#!/usr/bin/env bash
# Sets up and starts a Prometheus for tests and local runs:
#   prometheus_ctl.sh DIR PORT TARGETS_URL [SOURCE RULES]
# DIR receives prometheus.yml (rule file node_rules.yaml beside it, targets from the service's
# route), an empty node_rules.yaml, the data directory, and the args/pid files that
# tools/bin/systemctl uses to restart it. Waits until it answers. With SOURCE (host:port) and
# RULES (a rules file), it also scrapes SOURCE's /metrics keeping the labels it exposes, and
# evaluates RULES. With VORN_SELF_METRICS (host:port) set, it also scrapes the service's own
# /metrics there as the job vorn-plugin-monitor. With VORN_ALERTMANAGER (host:port) set, its alerts
# go to that Alertmanager (several: separated by spaces). With VORN_SHARD=I/N it is shard I of N:
# the job "node" keeps that shard's targets by the relabelling of the shard example in
# packaging/examples (tools/shard_config.py). With VORN_READ_FROM (base URLs separated by spaces)
# it is the query view instead: it scrapes nothing and reads those servers (remote_read).
set -euo pipefail
dir=$1 port=$2 targets=$3 source=${4:-} rules=${5:-}
mkdir -p "$dir/data"
cat >"$dir/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $dir/node_rules.yaml
scrape_configs:
  - job_name: node
    http_sd_configs:
      - url: $targets
        refresh_interval: 1s
YAML
if [ -n "$source" ]; then
  sed -i "s|^  - $dir/node_rules.yaml\$|&\n  - $rules|" "$dir/prometheus.yml"
  cat >>"$dir/prometheus.yml" <<YAML
  - job_name: source
    honor_labels: true
    static_configs:
      - targets: ['$source']
YAML
fi
if [ -n "${VORN_SELF_METRICS:-}" ]; then
  cat >>"$dir/prometheus.yml" <<YAML
  - job_name: vorn-plugin-monitor
    static_configs:
      - targets: ['$VORN_SELF_METRICS']
YAML
fi
if [ -n "${VORN_ALERTMANAGER:-}" ]; then
  cat >>"$dir/prometheus.yml" <<YAML
alerting:
  alertmanagers:
    - static_configs:
        - targets: [$(printf "'%s'," $VORN_ALERTMANAGER | sed 's/,$//')]
YAML
fi
if [ -n "${VORN_SHARD:-}" ]; then
  /usr/bin/python3 "$(dirname "$0")/shard_config.py" shard "$dir/prometheus.yml" "${VORN_SHARD%/*}" "${VORN_SHARD#*/}"
fi
if [ -n "${VORN_READ_FROM:-}" ]; then
  # shellcheck disable=SC2086  # one argument per URL
  /usr/bin/python3 "$(dirname "$0")/shard_config.py" query "$dir/prometheus.yml" $VORN_READ_FROM
fi
[ -f "$dir/node_rules.yaml" ] || : >"$dir/node_rules.yaml"
printf '%s\n' "--config.file=$dir/prometheus.yml" "--storage.tsdb.path=$dir/data" \
  "--web.listen-address=127.0.0.1:$port" "--web.enable-lifecycle" "--log.level=warn" >"$dir/args"
VORN_PROM_CTL_DIR="$dir" "$(dirname "$0")/bin/systemctl" start prometheus
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && exit 0
  sleep 0.05
done
echo "prometheus did not become ready on port $port" >&2
cat "$dir/prometheus.log" >&2
exit 1
