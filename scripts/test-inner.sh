#!/usr/bin/env bash
# The test run proper; scripts/test.sh starts it inside the loopback-only namespace.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
status=0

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

run_ctest() {  # run_ctest DIR LABEL
  echo "== CTest ($2)"
  local log="$VORN_TEST_TMP/ctest-$2.log"
  ctest --test-dir "$1" --output-on-failure -j2 >"$log" 2>&1 || status=1
  grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )' "$log" | head -40
  grep -B3 -A30 -E '^\[  FAILED  \]|Failure$|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$log" | head -120
  grep -E '^[0-9]+% tests passed' "$log" || tail -n 5 "$log"
}

run_pytest() {  # run_pytest LABEL [ENV=VALUE...]
  local label=$1; shift
  echo "== pytest ($label)"
  local log="$VORN_TEST_TMP/pytest-$label.log"
  env "$@" /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE tests/functional >"$log" 2>&1
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    status=1
    grep -v '^\s*$' "$log" | tail -n 150
  else
    tail -n 3 "$log"
  fi
}

run_ctest build normal
san_env run_ctest build-asan sanitized

echo "== fuzz targets (short runs)"
for target in build-asan/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  work="$VORN_TEST_TMP/fuzz-$name"
  mkdir -p "$work"
  cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  if ! san_env "$target" -max_total_time="${FUZZ_SECONDS:-8}" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    status=1
    echo "$name: FAILED"; grep -E 'ERROR|SUMMARY|runtime error|crash-|leak-|timeout-' "$work.log" | head -20
  else
    echo "$name: $(grep -oE 'stat::number_of_executed_units: [0-9]+|Done [0-9]+ runs' "$work.log" | tail -1)"
  fi
done

run_pytest normal
# The service checks for leaks when a test stops it by signal (the fixtures do so here).
run_pytest sanitized VORN_BIN="$root/build-asan/vorn-plugin-monitor" VORN_SANITIZED=1 \
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$VORN_SAN_LOGS/asan-service:quarantine_size_mb=32" \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$VORN_SAN_LOGS/ubsan-service"

if compgen -G "$VORN_SAN_LOGS/*" >/dev/null; then
  status=1
  echo "== sanitizer reports"
  for f in "$VORN_SAN_LOGS"/*; do echo "--- $f"; head -60 "$f"; done
fi
exit $status
