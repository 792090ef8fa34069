#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the GoogleTest suites
# under CTest and the black-box pytest suite against the built binary. Everything after the
# build runs inside fresh network namespaces that have only the loopback device, so no test
# can reach this machine's own interface address.
#
# The plain build's tests (scripts/test-inner.sh normal) start as soon as that build is done
# and run while the sanitized build compiles; the sanitized build's tests follow it. Each
# side has its own test servers. The time of each phase is printed at the end.
#   VORN_PYTEST_WORKERS=N   black-box files run N at a time per build (default 2; 0: one by one)
#   VORN_BUILD_LOCK=FILE    builds take this lock first (machines shared with other builds)
#   VORN_BUSY_NICE=N        niceness of the sanitized build, CTest and the fuzz runs beside the
#                           black-box suite (default 10)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/phase-times.sh
export VORN_RUN_START=$EPOCHREALTIME
export VORN_PHASE_TIMES
VORN_PHASE_TIMES=$(mktemp /tmp/vorn-phases.XXXXXX)
logs=$(mktemp -d /tmp/vorn-test-logs.XXXXXX)
trap 'rm -rf "$logs" "$VORN_PHASE_TIMES"' EXIT

# build LOG NICENESS [ENV=VALUE...]. The sanitized build compiles beside the plain build's tests,
# which mostly wait and then need the CPU at once: it runs with a higher niceness, yielding to them.
build() {
  local log=$1 niceness=$2; shift 2
  local lock=()
  [ -n "${VORN_BUILD_LOCK:-}" ] && lock=(flock "$VORN_BUILD_LOCK")
  env "$@" nice -n "$niceness" "${lock[@]}" bash scripts/build.sh >"$log" 2>&1
}

phase setup bash scripts/setup.sh || { echo "setup failed"; phase_table; exit 1; }
phase build build /tmp/vorn-build.log 0 || {
  tail -60 /tmp/vorn-build.log; echo "build failed"; phase_table; exit 1; }
echo "build: ok"

bash scripts/netns-run.sh bash "$root/scripts/test-inner.sh" normal >"$logs/normal" 2>&1 &
normal=$!

status=0
# The same under AddressSanitizer and UndefinedBehaviorSanitizer (clang), with the fuzz targets.
if phase "sanitized build" build /tmp/vorn-build-asan.log "${VORN_BUSY_NICE:-10}" SANITIZE=address; then
  echo "sanitized build: ok"
  bash scripts/netns-run.sh bash "$root/scripts/test-inner.sh" sanitized >"$logs/sanitized" 2>&1 || status=1
else
  tail -60 /tmp/vorn-build-asan.log; echo "sanitized build failed"; status=1
fi
wait "$normal" || status=1
cat "$logs/normal"
[ -f "$logs/sanitized" ] && cat "$logs/sanitized"
phase_table
exit $status
