#!/usr/bin/env bash
# Builds the Debian package (binary, systemd unit, system user, sample configuration, polkit
# rule; packaging/) with CPack, into dist/ (OUT_DIR), and prints the package's path last.
#   bash scripts/package.sh                                       # builds build/ first
#   VORN_BIN=build/vorn-plugin-monitor bash scripts/package.sh    # packages that binary as is
# VERSION sets the package version (default 0.1.0).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=${VORN_BIN:-}
if [ -z "$bin" ]; then
  # The machine's builds take turns.
  flock /tmp/vorn-build.lock bash scripts/build.sh >&2
  bin=build/vorn-plugin-monitor
fi
bin=$(realpath "$bin")
[ -x "$bin" ] || { echo "package: no service binary at $bin" >&2; exit 1; }
out=$(realpath -m "${OUT_DIR:-dist}")
mkdir -p "$out"

work=$(mktemp -d /tmp/vorn-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The installed binary carries no debug information.
strip --strip-debug -o "$work/vorn-plugin-monitor" "$bin"
cmake -S "$root/packaging" -B "$work/cmake" -G Ninja -DVORN_BINARY="$work/vorn-plugin-monitor" \
  -DVORN_VERSION="${VERSION:-0.1.0}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
(cd "$work/cmake" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb)
mv -f "$deb" "$out/"
echo "$out/$(basename "$deb")"
