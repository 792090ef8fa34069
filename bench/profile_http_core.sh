#!/usr/bin/env bash
# bench/http_core.sh with the service under perf (call graphs by DWARF), then a text summary of
# where its threads spend their time: the inclusive share of the functions that matter to the
# HTTP core, and the top functions by own time. Run it as the benchmark (in a network namespace):
#   bash scripts/netns-run.sh bash bench/profile_http_core.sh bench/profiles/http_core_after.txt
# VORN_BIN=path profiles another build.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: $0 SUMMARY_FILE}
root=$(pwd)
work=$(mktemp -d /tmp/vorn-profile.XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/service" <<WRAP
#!/bin/bash
exec perf record -F 999 -g --call-graph dwarf,16384 -o "$work/perf.data" -- "${VORN_BIN:-$root/build/vorn-plugin-monitor}" "\$@"
WRAP
chmod +x "$work/service"
VORN_BIN="$work/service" bash bench/http_core.sh >"$work/bench.txt"
# perf writes its data once the service has been stopped.
for _ in $(seq 100); do [ -s "$work/perf.data" ] && ! pgrep -f "perf record.*$work" >/dev/null && break; sleep 0.1; done
report() { perf report -i "$work/perf.data" --stdio -g none "$@" 2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/  */ /g' | cut -c1-150; }
{
  echo "# bench/http_core.sh under perf (figures under perf are lower than without it)"
  grep -E '^(service|nginx|ratio)' "$work/bench.txt"
  echo
  echo "## Inclusive share of the service's samples (children), selected functions"
  report --children --sort symbol --percent-limit 0.3 |
    grep -E 'Workers::Pool::run|scheduler::run$|__x64_sys_futex|HttpSession::(onRead|write|serveHere)|Router::Serve|RequestContext|LogRequest|logger::Log|LineWriter|Sink::Write|vlog|FormatLine|LocalNowText|Metrics::Request|__libc_(sendmsg|recvmsg|write)|\] malloc|cfree|epoll_wait' |
    grep -v inlined | head -40
  echo
  echo "## Top functions by own time"
  report --no-children --sort dso,symbol --percent-limit 0.8 | head -30
} >"$out"
echo "summary in $out"
