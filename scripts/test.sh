#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the GoogleTest suites
# under CTest and the black-box pytest suite against the built binary. Everything after the
# build runs inside a fresh network namespace that has only the loopback device, so no test
# can reach this machine's own interface address.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh || { echo "setup failed"; exit 1; }
bash scripts/build.sh >/tmp/vorn-build.log 2>&1 || { tail -60 /tmp/vorn-build.log; echo "build failed"; exit 1; }
echo "build: ok"
# The same under AddressSanitizer and UndefinedBehaviorSanitizer (clang), with the fuzz targets.
SANITIZE=address bash scripts/build.sh >/tmp/vorn-build-asan.log 2>&1 || {
  tail -60 /tmp/vorn-build-asan.log; echo "sanitized build failed"; exit 1; }
echo "sanitized build: ok"

exec bash scripts/netns-run.sh bash "$root/scripts/test-inner.sh"
