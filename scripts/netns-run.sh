#!/usr/bin/env bash
# Runs a command in a fresh network namespace that has only a loopback
# interface, with a fresh sysfs mounted so that /sys/class/net shows only what
# that namespace has. Needs root (or a user namespace that grants it).
#
#   scripts/netns-run.sh /usr/bin/python3 -m pytest tests/functional -q
#
# The command sees VORN_IN_NETNS=1.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

exec unshare --net --mount -- bash -c '
  set -euo pipefail
  ip link set lo up
  mount -t sysfs sysfs /sys
  export VORN_IN_NETNS=1
  exec "$@"
' netns-run "$@"
