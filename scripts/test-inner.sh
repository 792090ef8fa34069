#!/usr/bin/env bash
# The test run proper; scripts/test.sh starts it inside the loopback-only namespace.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
status=0

# Servers the tests need, on loopback ports with temporary data directories.
export VORN_TEST_TMP=$(mktemp -d /tmp/vorn-test.XXXXXX)
cleanup() {
  bash scripts/stack.sh stop "$VORN_TEST_TMP" >/dev/null 2>&1 || true
  rm -rf "$VORN_TEST_TMP"
}
trap cleanup EXIT
if ! bash scripts/stack.sh start "$VORN_TEST_TMP" >"$VORN_TEST_TMP/stack.log" 2>&1; then
  cat "$VORN_TEST_TMP/stack.log"
  echo "starting the test servers failed"
  exit 1
fi
set -a
. "$VORN_TEST_TMP/stack.env"
set +a

echo "== CTest"
ctest --test-dir build --output-on-failure -j2 >"$VORN_TEST_TMP/ctest.log" 2>&1 || status=1
grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )' "$VORN_TEST_TMP/ctest.log" | head -40
grep -B3 -A30 -E '^\[  FAILED  \]|Failure$' "$VORN_TEST_TMP/ctest.log" | head -120
grep -E '^[0-9]+% tests passed' "$VORN_TEST_TMP/ctest.log" || tail -n 5 "$VORN_TEST_TMP/ctest.log"

echo "== pytest"
/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE tests/functional >"$VORN_TEST_TMP/pytest.log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  status=1
  grep -v '^\s*$' "$VORN_TEST_TMP/pytest.log" | tail -n 150
else
  tail -n 3 "$VORN_TEST_TMP/pytest.log"
fi
exit $status
