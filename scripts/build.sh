#!/usr/bin/env bash
# Configures and builds the service and its tests: into build/ (g++), or with SANITIZE=address
# into build-asan/ (clang: AddressSanitizer and UndefinedBehaviorSanitizer, with the libFuzzer
# targets of tests/fuzz), or with SANITIZE=thread into build-tsan/ (ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Cached objects serve any checkout of the project, wherever it lies.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
args=()
case "${SANITIZE:-}" in
  "") dir=build ;;
  address) dir=build-asan; args=(-DVORN_SANITIZE=address -DVORN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++) ;;
  thread) dir=build-tsan; args=(-DVORN_SANITIZE=thread) ;;
  *) echo "SANITIZE must be address or thread" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${args[@]}" >/dev/null
fi
ninja -C "$dir" -j"${JOBS:-2}"
