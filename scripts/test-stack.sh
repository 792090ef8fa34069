# Sourced by the test scripts: starts the servers the tests need (scripts/stack.sh) on loopback
# ports with temporary data directories, stops them when the script exits, and exports their
# addresses and credentials. Sets VORN_TEST_TMP.
export VORN_TEST_TMP=$(mktemp -d /tmp/vorn-test.XXXXXX)
vorn_stop_test_stack() {
  bash scripts/stack.sh stop "$VORN_TEST_TMP" >/dev/null 2>&1 || true
  rm -rf "$VORN_TEST_TMP"
}
trap vorn_stop_test_stack EXIT
if ! bash scripts/stack.sh start "$VORN_TEST_TMP" >"$VORN_TEST_TMP/stack.log" 2>&1; then
  cat "$VORN_TEST_TMP/stack.log"
  echo "starting the test servers failed"
  exit 1
fi
set -a
. "$VORN_TEST_TMP/stack.env"
set +a
