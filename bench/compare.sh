#!/usr/bin/env bash
# Two builds of the service side by side: the quick benchmarks (http_core, prometheus,
# alert_list, rule_add, capacity, store) run for each build in turn, before, after, before,
# after, and their figures printed as one table:
#   bash bench/compare.sh BEFORE_BIN AFTER_BIN
# Each build's store_bench (store.sh, and the ingestion cycle of prometheus.sh) is the one beside
# its service binary unless BEFORE_STORE_BENCH / AFTER_STORE_BENCH name others. The benchmark
# scripts are this checkout's; only the binaries differ.
#
# Knobs (the defaults keep a run near 14 minutes on 2 cores):
#   BENCHES="http_core prometheus alert_list rule_add capacity store"  which ones, in this order
#   ROUNDS=2        rounds per build of the short ones (http_core, alert_list, rule_add, store)
#   LONG_ROUNDS=1   rounds per build of prometheus (which has two rounds of its own for its
#                   rates) and capacity (about a minute each)
#   HTTP_DURATION=5s PROM_DURATION=4s ALERT_D=3s ALERT_ROWS=100000 RULE_N=4
#   STORE_N=10000 STORE_ROWS=100000
#   QUICK=1         the shortest settings, to check the script itself (figures not meaningful)
#   OUT=dir         where the logs of every run and the table go (default a new /tmp directory)
#   bash bench/compare.sh --table OUT   prints the table of an earlier run's logs again
# The whole comparison runs in a network namespace with only a loopback interface
# (scripts/netns-run.sh), as the tests do: nothing the stack or the service does leaves it.
set -euo pipefail
usage() { echo "usage: $0 BEFORE_BIN AFTER_BIN | $0 --table OUT" >&2; exit 2; }
[ $# -eq 2 ] || usage
if [ "$1" = --table ]; then
  table_only=1 OUT=$(realpath "$2")
else
  table_only=0
  before=$(realpath "$1"); after=$(realpath "$2")
  for b in "$before" "$after"; do [ -x "$b" ] || { echo "not an executable: $b" >&2; exit 2; }; done
  before_sb=$(realpath -m "${BEFORE_STORE_BENCH:-$(dirname "$before")/store_bench}")
  after_sb=$(realpath -m "${AFTER_STORE_BENCH:-$(dirname "$after")/store_bench}")
fi
cd "$(dirname "$0")/.."
if [ "$table_only" = 0 ] && [ "${VORN_IN_NETNS:-}" != 1 ]; then
  exec bash scripts/netns-run.sh env BEFORE_STORE_BENCH="$before_sb" AFTER_STORE_BENCH="$after_sb" \
    bash "$(pwd)/bench/compare.sh" "$before" "$after"
fi

if [ "$table_only" = 0 ]; then
BENCHES=${BENCHES:-http_core prometheus alert_list rule_add capacity store}
ROUNDS=${ROUNDS:-2}; LONG_ROUNDS=${LONG_ROUNDS:-1}
if [ "${QUICK:-}" = 1 ]; then
  HTTP_DURATION=${HTTP_DURATION:-1s} PROM_DURATION=${PROM_DURATION:-1s} ALERT_D=${ALERT_D:-1s}
  ALERT_ROWS=${ALERT_ROWS:-10000} RULE_N=${RULE_N:-2} STORE_N=${STORE_N:-1000} STORE_ROWS=${STORE_ROWS:-5000}
fi
HTTP_DURATION=${HTTP_DURATION:-5s}; PROM_DURATION=${PROM_DURATION:-4s}; ALERT_D=${ALERT_D:-3s}
ALERT_ROWS=${ALERT_ROWS:-100000}; RULE_N=${RULE_N:-4}
STORE_N=${STORE_N:-10000}; STORE_ROWS=${STORE_ROWS:-100000}
for d in "$HTTP_DURATION" "$PROM_DURATION" "$ALERT_D"; do
  [[ $d =~ ^[1-9][0-9]*s$ ]] || { echo "durations are whole seconds such as 5s, not $d" >&2; exit 2; }
done
OUT=${OUT:-$(mktemp -d /tmp/vorn-compare.XXXXXX)}
mkdir -p "$OUT"

describe() { echo "$1 ($(stat -c '%y' "$1" | cut -d. -f1), sha256 $(sha256sum "$1" | cut -c1-12))"; }
{
  echo "before: $(describe "$before")"
  echo "after:  $(describe "$after")"
  for sb in "$before_sb" "$after_sb"; do
    if [ -x "$sb" ]; then echo "store_bench: $(describe "$sb")"; else echo "store_bench: $sb missing"; fi
  done
  echo "started $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$OUT/header.txt" >&2

# run BENCH SIDE ROUND: one run of bench/BENCH.sh for one build; its output in OUT, its exit
# status and seconds in OUT/runs.tsv.
run() {
  local bench=$1 side=$2 round=$3 bin sb
  if [ "$side" = before ]; then bin=$before sb=$before_sb; else bin=$after sb=$after_sb; fi
  local log="$OUT/$bench.$side.$round.log" t0 rc=0
  t0=$(date +%s)
  echo "$(date +%H:%M:%S) $bench, $side, round $round ..." >&2
  case $bench in
    http_core) VORN_BIN=$bin DURATION=$HTTP_DURATION bash bench/http_core.sh ;;
    prometheus) VORN_BIN=$bin STORE_BENCH=$sb DURATION=$PROM_DURATION bash bench/prometheus.sh ;;
    alert_list) VORN_BIN=$bin D=$ALERT_D ROWS=$ALERT_ROWS bash bench/alert_list.sh ;;
    rule_add) VORN_BIN=$bin N=$RULE_N bash bench/rule_add.sh ;;
    capacity) VORN_BIN=$bin bash bench/capacity.sh ;;
    store) STORE_BENCH=$sb N=$STORE_N ROWS=$STORE_ROWS bash bench/store.sh ;;
    *) echo "unknown benchmark $bench" ;;
  esac >"$log" 2>&1 </dev/null || rc=$?
  printf '%s\t%s\t%s\t%s\t%s\n' "$bench" "$side" "$round" "$rc" $(($(date +%s) - t0)) >>"$OUT/runs.tsv"
  [ "$rc" = 0 ] || echo "  exit status $rc, see $log" >&2
}

: >"$OUT/runs.tsv"
start=$(date +%s)
for bench in $BENCHES; do
  case $bench in
    store) if [ ! -x "$before_sb" ] || [ ! -x "$after_sb" ]; then
             echo "store skipped: a store_bench is missing ($before_sb, $after_sb)" >&2; continue; fi ;;
  esac
  rounds=$ROUNDS
  case $bench in prometheus|capacity) rounds=$LONG_ROUNDS ;; esac
  for round in $(seq "$rounds"); do
    run "$bench" before "$round"
    run "$bench" after "$round"
  done
done
echo "all runs took $(($(date +%s) - start)) s" | tee -a "$OUT/header.txt" >&2
fi

/usr/bin/python3 - "$OUT" <<'PY' | tee "$OUT/table.md"
"""Reads the figures the benchmarks print and writes them side by side."""
import csv, os, re, sys

out = sys.argv[1]
UP, DOWN, REF = "higher", "lower", None   # which way is better; REF: a reference, not judged


def ms(text):
    """A wrk latency (850.00us, 1.28ms, 2.01s) or a plain number of milliseconds."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s)?", text)
    v = float(m.group(1))
    return {"us": v / 1000, "s": v * 1000}.get(m.group(2), v)


def http_core(lines):
    for l in lines:
        if m := re.match(r"service: ([\d.]+) req/s, p99 (\S+)", l):
            yield "service req/s", UP, float(m[1]); yield "service p99 ms", DOWN, ms(m[2])
        elif m := re.match(r"nginx:\s+([\d.]+) req/s, p99 (\S+)", l):
            yield "nginx req/s (reference)", REF, float(m[1])
        elif m := re.match(r"ratio service/nginx: ([\d.]+)", l):
            yield "service / nginx", UP, float(m[1])
        elif m := re.match(r"service idle RSS after start: \d+ MB \((\d+) kB\)", l):
            yield "idle RSS after start kB", DOWN, float(m[1])
        elif m := re.match(r"service RSS after the run: (\d+) MB", l):
            yield "RSS after the run MB", DOWN, float(m[1])


def prometheus(lines):
    for l in lines:
        if m := re.match(r"round \d+: service ([\d.]+) req/s \(p50 (\S+)\), pgbench ([\d.]+) tps", l):
            yield "targets: service req/s", UP, float(m[1]); yield "targets: service p50 ms", DOWN, ms(m[2])
            yield "targets: pgbench tps (reference)", REF, float(m[3])
        elif m := re.match(r"ratio service/pgbench: ([\d.]+)", l):
            yield "targets: service / pgbench", UP, float(m[1])
        elif m := re.match(r"direct:\s+([\d.]+) req/s, p50 ([\d.]+) ms \(one connection: p50 ([\d.]+) ms\)", l):
            yield "proxy: Prometheus direct req/s (reference)", REF, float(m[1])
            yield "proxy: Prometheus direct p50 ms, one connection (reference)", REF, float(m[3])
        elif m := re.match(r"proxied: ([\d.]+), ([\d.]+) req/s, p50 ([\d.]+), ([\d.]+) ms \(one connection: p50 ([\d.]+) ms\)", l):
            for v in m[1], m[2]: yield "proxy: service req/s", UP, float(v)
            for v in m[3], m[4]: yield "proxy: service p50 ms", DOWN, float(v)
            yield "proxy: service p50 ms, one connection", DOWN, float(m[5])
        elif m := re.match(r"nginx:\s+([\d.]+), ([\d.]+) req/s", l):
            for v in m[1], m[2]: yield "proxy: nginx req/s (reference)", REF, float(v)
        elif m := re.match(r"ratio proxied/direct: ([\d.]+)", l):
            yield "proxy: service / direct", UP, float(m[1])
        elif m := re.match(r"ratio service/nginx \(means of two rounds\): ([\d.]+)", l):
            yield "proxy: service / nginx", UP, float(m[1])
        elif m := re.match(r"CPU per request: service ([\d.]+) µs, nginx workers ([\d.]+) µs", l):
            yield "proxy: service CPU per request µs", DOWN, float(m[1])
            yield "proxy: nginx CPU per request µs (reference)", REF, float(m[2])
        elif m := re.match(r"added p50, one connection: ([-\d.]+) ms; under -c32: ([-\d.]+) ms", l):
            yield "proxy: added p50 ms, one connection", DOWN, float(m[1])
            yield "proxy: added p50 ms, -c32", DOWN, float(m[2])
        elif m := re.match(r"service: ingest rows=\d+ seconds=[\d.]+ rate=(\d+)/s unchanged_cycle_seconds=([\d.]+)", l):
            yield "ingestion: service rows/s", UP, float(m[1])
            yield "ingestion: cycle with no change s", DOWN, float(m[2])
        elif m := re.match(r"psql:\s+rate=(\d+)/s", l):
            yield "ingestion: psql rows/s (reference)", REF, float(m[1])
        elif m := re.match(r"ratio service/psql: ([\d.]+)", l):
            yield "ingestion: service / psql", UP, float(m[1])
        elif m := re.match(r"rows after the unchanged cycle: (\d+)", l):
            yield "ingestion: rows after the cycle with no change", REF, float(m[1])
        elif m := re.match(r"== 4\. idle resident memory after start: \d+ MB \((\d+) kB\)", l):
            yield "RSS after start kB", DOWN, float(m[1])


def alert_list(lines):
    rows = None
    for l in lines:
        if m := re.match(r"gateway host list alone: p50 ([\d.]+) ms at one connection; ([\d.]+) req/s", l):
            yield "stand-in gateway host list p50 ms (reference)", REF, float(m[1])
        elif m := re.match(r"service host list \(.*\): p50 ([\d.]+) ms at one connection", l):
            yield "/hosts/lists p50 ms, one connection", DOWN, float(m[1])
        elif m := re.match(r"== (\d+) stored occurrences", l):
            rows = "{:,}".format(int(m[1]))
        elif m := re.match(r"(list|search): service p50 ([\d.]+) ms at one connection, ([\d.]+) req/s at -c\d+ "
                           r"\(p50 ([\d.]+) ms\); pgbench ([\d.]+) tps; service/pgbench ([\d.]+)", l):
            k = "%s, %s rows: " % (m[1], rows)
            yield k + "p50 ms, one connection", DOWN, float(m[2])
            yield k + "service req/s", UP, float(m[3])
            yield k + "pgbench tps (reference)", REF, float(m[5])
            yield k + "service / pgbench", UP, float(m[6])


def rule_add(lines):
    for l in lines:
        if m := re.match(r"add one rule(?: \(\w+\))?: service ([\d.]+) ms, script ([\d.]+) ms \(means of \d+\); service/script ([\d.]+)", l):
            yield "service ms per rule", DOWN, float(m[1])
            yield "script ms per rule (reference)", REF, float(m[2])
            yield "service / script", DOWN, float(m[3])


def capacity(lines):
    phase = None
    for l in lines:
        if m := re.match(r"(\S.*) \(([\d.]+) s\):$", l):
            phase = m[1]
            yield phase + ": took s", DOWN, float(m[2])
        elif phase and (m := re.match(r"\s+(/\S+)\s+n=\d+ p50=([\d.]+)ms p99=([\d.]+)ms max=([\d.]+)ms", l)):
            for name, v in ("p50", m[2]), ("p99", m[3]), ("max", m[4]):
                yield "%s: %s %s ms" % (phase, m[1], name), DOWN, float(v)


def store(lines):
    for l in lines:
        if m := re.match(r"service: insert rows=\d+ seconds=[\d.]+ rate=(\d+)/s", l):
            yield "insert: service rows/s", UP, float(m[1])
        elif m := re.match(r"psql:\s+rate=(\d+)/s", l):
            yield "insert: psql rows/s (reference)", REF, float(m[1])
        elif m := re.match(r"ratio service/psql: ([\d.]+)", l):
            yield "insert: service / psql", UP, float(m[1])
        elif m := re.match(r"service: query rows=\d+ seconds=([\d.]+)", l):
            yield "read: service s", DOWN, float(m[1])
        elif m := re.match(r"psql -At: seconds=([\d.]+)", l):
            yield "read: psql s (reference)", REF, float(m[1])
        elif m := re.match(r"ratio service/psql time: ([\d.]+)", l):
            yield "read: service / psql", DOWN, float(m[1])


parsers = {"http_core": http_core, "prometheus": prometheus, "alert_list": alert_list,
           "rule_add": rule_add, "capacity": capacity, "store": store}
figures = {}    # (bench, figure) -> {"dir": ..., "before": [...], "after": [...]}
problems = []
runs = list(csv.reader(open(os.path.join(out, "runs.tsv")), delimiter="\t"))
for bench, side, rnd, rc, secs in runs:
    log = os.path.join(out, "%s.%s.%s.log" % (bench, side, rnd))
    n = 0
    for name, direction, value in parsers[bench](open(log, errors="replace").read().splitlines()):
        f = figures.setdefault((bench, name), {"dir": direction, "before": [], "after": []})
        f[side].append(value)
        n += 1
    if rc != "0" or n == 0:
        problems.append("%s, %s, round %s: exit status %s, %d figures read (%s)" % (bench, side, rnd, rc, n, log))


def fmt(v):
    a = abs(v)
    return "{:,.0f}".format(v) if a >= 1000 else "%.1f" % v if a >= 10 else "%.3g" % v if a >= 0.01 else "%.4f" % v


def mean(vs):
    return sum(vs) / len(vs)


def spread(vs):
    """Largest difference between rounds of one build, relative to their mean."""
    return (max(vs) - min(vs)) / abs(mean(vs)) if len(vs) > 1 and mean(vs) else None


print("| bench | figure | better | before | after | change of the means | noise | verdict |")
print("|---|---|---|---|---|---|---|---|")
for (bench, name), f in figures.items():
    b, a = f["before"], f["after"]
    change = noise = None
    if b and a and mean(b):
        change = (mean(a) - mean(b)) / abs(mean(b))
    spreads = [s for s in (spread(b), spread(a)) if s is not None]
    noise = max(spreads) if spreads else None
    if not (b and a):
        verdict = "missing"
    elif f["dir"] is REF:
        verdict = ""
    elif change is None:
        verdict = "?"
    else:
        worse = -change if f["dir"] == UP else change
        verdict = "ok" if worse <= 0 else "no noise measured" if noise is None else \
                  "ok (within noise)" if worse <= noise else "**worse than noise**"
    print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
        bench, name, f["dir"] or "reference", ", ".join(map(fmt, b)) or "–", ", ".join(map(fmt, a)) or "–",
        "–" if change is None else "%+.1f %%" % (change * 100), "–" if noise is None else "%.1f %%" % (noise * 100),
        verdict))
print()
print("Change: mean after against mean before. Noise: the largest spread between the rounds of one "
      "build (max − min over the mean); a figure is worse than noise when it moved the wrong way by more.")
print()
for bench, side, rnd, rc, secs in runs:
    print("- %s, %s, round %s: %s s%s" % (bench, side, rnd, secs, "" if rc == "0" else ", exit status " + rc))
if problems:
    print("\nProblems:")
    for p in problems:
        print("- " + p)
PY
echo "logs and table: $OUT" >&2
