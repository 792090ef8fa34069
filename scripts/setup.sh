#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, runs and benchmarks with.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PKGS=(
  # build
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpqxx-dev libpq-dev libhiredis-dev libyaml-cpp-dev
  libssh-dev libssl-dev prometheus-cpp-dev
  googletest libgtest-dev libgmock-dev
  # the sanitized build and the fuzz targets
  clang libclang-rt-14-dev
  # the Debian package (scripts/package.sh: CPack's dpkg-shlibdeps and file) and its test
  # (systemd-analyze, systemd-sysusers, systemd-tmpfiles; setfacl and getfacl; the unit's
  # system-call filter applied through libseccomp's Python binding)
  dpkg-dev file systemd acl python3-seccomp
  # tests and local runs
  python3 python3-pytest python3-pytest-xdist python3-yaml
  postgresql postgresql-client redis-server redis-sentinel redis-tools
  prometheus prometheus-node-exporter prometheus-alertmanager
  openssh-server openssh-client sshpass
  chromium fonts-dejavu-core
  iproute2 util-linux procps curl ca-certificates tzdata locales
  # benchmarks (python3-pil draws the soak benchmark's curves; linux-perf profiles the HTTP core)
  wrk nginx-light hyperfine python3-pil linux-perf
)

# Node.js and npm drive the browser test (tests/browser); a machine that has them already
# keeps its own versions.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

need=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done

if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if [ ! -f /tmp/.vorn-apt-updated ]; then
    apt-get update -qq && touch /tmp/.vorn-apt-updated
  fi
  # Keep package post-install scripts from starting daemons: the scripts start what
  # they need by hand on loopback ports.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; created_policy=1
  fi
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/tmp/vorn-apt.log 2>&1 || {
    tail -50 /tmp/vorn-apt.log; exit 1; }
  [ "$created_policy" = 1 ] && rm -f "$policy"
fi

# en_US.UTF-8 is the locale host commands run under.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf8$'; then
  sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen 2>/dev/null || true
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'en_US.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null 2>&1 || true
fi
# The browser test's npm packages (tests/browser/package.json), installed once.
browser=$(cd "$(dirname "$0")/../tests/browser" && pwd)
stamp=$browser/node_modules/.vorn-installed
if [ ! -f "$stamp" ] || [ "$browser/package.json" -nt "$stamp" ]; then
  (cd "$browser" && npm install --no-audit --no-fund --loglevel=error >/tmp/vorn-npm.log 2>&1) || {
    tail -30 /tmp/vorn-npm.log; echo "npm install in tests/browser failed"; exit 1; }
  touch "$stamp"
fi
echo "setup: all packages present"
