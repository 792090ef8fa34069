#!/usr/bin/env bash
# Long fuzzing runs: every libFuzzer target of tests/fuzz (built by SANITIZE=address
# scripts/build.sh into build-asan/) for RUNS executions each (default 10 million), two at a
# time, starting from the seed corpus and keeping what it finds in build-asan/fuzz-corpus/.
# Prints per target the executions, the coverage (edges and features) and any finding; exits
# non-zero when a target crashed, leaked or tripped a sanitizer.
# MAX_SECONDS caps each target's time (the run then reports the executions it reached).
#   RUNS=10000000 JOBS=2 MAX_SECONDS=900 TARGETS="fuzz_config fuzz_time" bash scripts/fuzz.sh
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
SANITIZE=address bash scripts/build.sh >/tmp/vorn-fuzz-build.log 2>&1 || { tail -40 /tmp/vorn-fuzz-build.log; exit 1; }
runs=${RUNS:-10000000}
out="$root/build-asan/fuzz-runs"
mkdir -p "$out"
targets=${TARGETS:-$(cd build-asan/tests/fuzz && ls fuzz_* | grep -v '\.')}

one() {
  local name=$1 corpus="$root/build-asan/fuzz-corpus/$1"
  mkdir -p "$corpus"
  cp -rn "$root/tests/fuzz/corpus/$name/." "$corpus/" 2>/dev/null
  local start=$SECONDS
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$root/build-asan/tests/fuzz/$name" -runs="$runs" ${MAX_SECONDS:+-max_total_time=$MAX_SECONDS} \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$corpus" >"$out/$name.log" 2>&1
  local rc=$?
  local execs cov ft
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$out/$name.log" | awk '{print $2}')
  cov=$(grep -oE 'cov: [0-9]+' "$out/$name.log" | tail -1 | awk '{print $2}')
  ft=$(grep -oE 'ft: [0-9]+' "$out/$name.log" | tail -1 | awk '{print $2}')
  printf '%-22s rc=%d executions=%s edges=%s features=%s seconds=%d\n' "$name" "$rc" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" $((SECONDS - start))
  return $rc
}
export -f one
export root runs out MAX_SECONDS

status=0
printf '%s\n' $targets | xargs -P "${JOBS:-2}" -I{} bash -c 'one "$@"' _ {} | tee "$out/summary.txt" || status=1
grep -q 'rc=[1-9]' "$out/summary.txt" && status=1
if [ $status -ne 0 ]; then
  echo "findings:"; ls "$out"/*-crash-* "$out"/*-leak-* "$out"/*-timeout-* "$out"/*-oom-* 2>/dev/null
fi
exit $status
