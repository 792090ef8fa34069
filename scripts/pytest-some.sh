#!/usr/bin/env bash
# Runs part of the black-box suite against the built binary, inside a loopback-only network
# namespace with the test servers of scripts/stack.sh, for work on one feature:
#   bash scripts/pytest-some.sh tests/functional/test_rules.py -k concurrent
# Arguments go to pytest as they are. It neither installs nor builds (scripts/test.sh does).
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "${VORN_IN_NETNS:-}" != 1 ]; then
  exec bash scripts/netns-run.sh bash "$(pwd)/scripts/pytest-some.sh" "$@"
fi
. scripts/test-stack.sh
/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE "$@"
