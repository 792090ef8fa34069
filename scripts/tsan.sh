#!/usr/bin/env bash
# The unit and component suites under ThreadSanitizer (build-tsan/), with the test servers of
# scripts/stack.sh, inside the loopback-only namespace. Any report fails the run. Kept out of
# scripts/test.sh for its build time.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh || exit 1
SANITIZE=thread bash scripts/build.sh >/tmp/vorn-build-tsan.log 2>&1 || { tail -60 /tmp/vorn-build-tsan.log; exit 1; }
exec bash scripts/netns-run.sh bash -c '
  set -uo pipefail
  cd "$0"
  tmp=$(mktemp -d /tmp/vorn-tsan.XXXXXX)
  trap "bash scripts/stack.sh stop $tmp >/dev/null 2>&1; rm -rf $tmp" EXIT
  bash scripts/stack.sh start "$tmp" >"$tmp.log" 2>&1 || { cat "$tmp.log"; exit 1; }
  set -a; . "$tmp/stack.env"; set +a
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tmp/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j1
  rc=$?
  if compgen -G "$tmp/tsan*" >/dev/null; then rc=1; for f in "$tmp"/tsan*; do head -80 "$f"; done; fi
  exit $rc
' "$root"
