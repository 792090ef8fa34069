#!/usr/bin/env bash
# The test run proper; scripts/test.sh starts it inside a loopback-only namespace, once per
# build:  test-inner.sh normal     CTest and pytest of build/
#         test-inner.sh sanitized  CTest, the fuzz targets and pytest of build-asan/
#         test-inner.sh            both, one after the other
# The black-box suite runs beside CTest (and the fuzz targets), its files VORN_PYTEST_WORKERS
# at a time (default 2), each worker with test servers of its own (tests/functional/conftest.py).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-all}
. scripts/phase-times.sh

# Servers the tests need, on loopback ports with temporary data directories.
. scripts/test-stack.sh

# The sanitized build's findings land here; any file at the end fails the run.
export VORN_SAN_LOGS="$VORN_TEST_TMP/sanitizer"
mkdir -p "$VORN_SAN_LOGS"
san_env() {
  ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:log_path=$VORN_SAN_LOGS/asan:quarantine_size_mb=32" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$VORN_SAN_LOGS/ubsan" \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0" "$@"
}

# CTest and the fuzz targets keep the cores busy beside the black-box suite, which mostly waits
# and then needs the CPU at once (a service answering within its time-outs): they yield to it.
busy=(nice -n "${VORN_BUSY_NICE:-10}")

run_ctest() {  # run_ctest DIR LABEL
  echo "== CTest ($2)"
  local log="$VORN_TEST_TMP/ctest-$2.log" rc=0
  "${busy[@]}" ctest --test-dir "$1" --output-on-failure -j2 >"$log" 2>&1 || rc=1
  grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )' "$log" | head -40
  grep -B3 -A30 -E '^\[  FAILED  \]|Failure$|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$log" | head -120
  grep -E '^[0-9]+% tests passed' "$log" || tail -n 5 "$log"
  return $rc
}

run_fuzz() {
  echo "== fuzz targets (short runs)"
  local target name work rc=0
  for target in build-asan/tests/fuzz/fuzz_*; do
    name=$(basename "$target")
    work="$VORN_TEST_TMP/fuzz-$name"
    mkdir -p "$work"
    cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    if ! san_env "${busy[@]}" "$target" -max_total_time="${FUZZ_SECONDS:-8}" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
      rc=1
      echo "$name: FAILED"; grep -E 'ERROR|SUMMARY|runtime error|crash-|leak-|timeout-' "$work.log" | head -20
    else
      echo "$name: $(grep -oE 'stat::number_of_executed_units: [0-9]+|Done [0-9]+ runs' "$work.log" | tail -1)"
    fi
  done
  return $rc
}

# The black-box suite into $VORN_TEST_TMP/pytest-LABEL.log. With workers, the files run side
# by side and test_zz_secrets.py (no secret in any service's output) runs after all of them,
# over what the workers recorded.
pytest_suite() {  # pytest_suite LABEL [ENV=VALUE...]
  local label=$1; shift
  local log="$VORN_TEST_TMP/pytest-$label.log" workers=${VORN_PYTEST_WORKERS:-2}
  local args=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE)
  if [ "$workers" -gt 0 ]; then
    local records="$VORN_TEST_TMP/records-$label"
    local rc=0
    env "$@" VORN_SUITE_RECORDS="$records" "${args[@]}" -n "$workers" --dist loadgroup \
      --basetemp="$VORN_TEST_TMP/pytest-$label" --ignore=tests/functional/test_zz_secrets.py \
      tests/functional >"$log" 2>&1 || rc=1
    env "$@" VORN_SUITE_RECORDS="$records" "${args[@]}" --basetemp="$VORN_TEST_TMP/pytest-$label-last" \
      tests/functional/test_zz_secrets.py >>"$log" 2>&1 || rc=1
    return $rc
  else
    env "$@" "${args[@]}" --basetemp="$VORN_TEST_TMP/pytest-$label" tests/functional >"$log" 2>&1
  fi
}
report_pytest() {  # report_pytest LABEL STATUS
  echo "== pytest ($1)"
  local log="$VORN_TEST_TMP/pytest-$1.log"
  if [ "$2" -ne 0 ]; then
    grep -v '^\s*$' "$log" | tail -n 150
  else
    tail -n 3 "$log"
  fi
}

status=0
side() {  # side LABEL CTEST_DIR [ENV=VALUE...]: pytest in the background, CTest meanwhile
  local label=$1 dir=$2; shift 2
  local rcfile="$VORN_TEST_TMP/pytest-$label.rc"
  ( phase "pytest $label" pytest_suite "$label" "$@"; echo $? >"$rcfile" ) &
  local bg=$!
  if [ "$label" = normal ]; then
    phase "ctest $label" run_ctest "$dir" "$label" || status=1
  else
    phase "ctest $label" san_env run_ctest "$dir" "$label" || status=1
    phase fuzz run_fuzz || status=1
  fi
  wait "$bg"
  local rc
  rc=$(cat "$rcfile" 2>/dev/null || echo 1)
  [ "$rc" -eq 0 ] || status=1
  report_pytest "$label" "$rc"
}

case "$mode" in
  normal|all) side normal build ;;&
  sanitized|all)
    # The service checks for leaks when a test stops it by signal (the fixtures do so here).
    side sanitized build-asan VORN_BIN="$root/build-asan/vorn-plugin-monitor" VORN_SANITIZED=1 \
      ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$VORN_SAN_LOGS/asan-service:quarantine_size_mb=32" \
      LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$VORN_SAN_LOGS/ubsan-service" ;;
  normal) ;;
  *) echo "usage: $0 [normal|sanitized]" >&2; exit 2 ;;
esac

if compgen -G "$VORN_SAN_LOGS/*" >/dev/null; then
  status=1
  echo "== sanitizer reports"
  for f in "$VORN_SAN_LOGS"/*; do echo "--- $f"; head -60 "$f"; done
fi
exit $status
