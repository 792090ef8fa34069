#!/usr/bin/env bash
# Starts or stops the real servers the service works with, by hand, on loopback ports with
# data directories below DIR:  stack.sh start DIR | stack.sh stop DIR
# "start" writes DIR/stack.env with the addresses and credentials (shell syntax).
# Tests of outages use: stack.sh pg-stop|pg-start|redis-stop|redis-start|ssh-stop|ssh-start|
# am-stop|am-start DIR
# Besides PostgreSQL, Redis and Prometheus it starts an OpenSSH server (the web terminal's
# peer) with a host key of its own and password login for one throwaway local user, and an
# Alertmanager whose notifications go to a webhook stand-in (tools/webhook_sink.py): alerts of
# the department VORN_AM_DEPARTMENT (default "ops") to its path /department, others to /default.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cmd=${1:?start or stop}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
chmod 755 "$dir"  # the postgres user works below it

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then echo "timed out waiting for: $*" >&2; return 1; fi
    sleep 0.2
  done
}

tools=$(cd "$(dirname "$self")/../tools" && pwd)
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

# The local account the SSH server lets in. Its password is drawn once and kept, so that
# stacks started side by side (a test run and a benchmark) agree on it.
ssh_user=vornterm
ssh_password_file=/var/lib/vorn-test/$ssh_user.password

start() {
  ip link set lo up 2>/dev/null || true
  local pg_port redis_port sentinel_port
  pg_port=$(free_port); redis_port=$(free_port); sentinel_port=$(free_port)
  local pg_password="pg-secret 'x\"1"
  local redis_password="redis-secret-1"

  # PostgreSQL: a fresh cluster owned by the postgres user, password authentication on TCP.
  mkdir -p "$dir/pg"
  chown postgres:postgres "$dir/pg"
  printf '%s\n' "$pg_password" >"$dir/pg/pw"
  chown postgres "$dir/pg/pw"; chmod 600 "$dir/pg/pw"
  runuser -u postgres -- "$pg_bin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --pwfile="$dir/pg/pw" -E UTF8 --locale=C.UTF-8 >"$dir/pg-init.log" 2>&1
  rm -f "$dir/pg/pw"
  echo "$pg_port" >"$dir/pg.port"
  pg_start
  runuser -u postgres -- psql -h "$dir/pg" -p "$pg_port" -U postgres -qAt -c "CREATE DATABASE vorn_plugin_monitor" >/dev/null

  # Redis, and a sentinel watching it.
  echo "$redis_port" >"$dir/redis.port"
  echo "$redis_password" >"$dir/redis.pw"
  redis_start
  cat >"$dir/sentinel.conf" <<CONF
port $sentinel_port
bind 127.0.0.1
daemonize yes
pidfile $dir/sentinel.pid
logfile $dir/sentinel.log
dir $dir
requirepass $redis_password
sentinel monitor mymaster 127.0.0.1 $redis_port 1
sentinel auth-pass mymaster $redis_password
sentinel down-after-milliseconds mymaster 2000
CONF
  redis-sentinel "$dir/sentinel.conf"
  wait_for 10 redis-cli -p "$sentinel_port" -a "$redis_password" --no-auth-warning sentinel get-master-addr-by-name mymaster

  # A Prometheus for the whole run (tests that change rules start their own).
  local prom_port
  prom_port=$(free_port)
  bash "$(dirname "$self")/../tools/prometheus_ctl.sh" "$dir/prom" "$prom_port" \
    "http://127.0.0.1:1/api/vorn-plugin-monitor/monitor/targets"

  # An OpenSSH server for the web terminal, password login for one throwaway user.
  ssh_setup

  # Alertmanager and the webhook stand-in it notifies.
  local webhook_port am_port
  webhook_port=$(free_port); am_port=$(free_port)
  setsid /usr/bin/python3 "$tools/webhook_sink.py" --port "$webhook_port" >"$dir/webhook.log" 2>&1 </dev/null &
  echo $! >"$dir/webhook.pid"
  wait_for 10 curl -fs "http://127.0.0.1:$webhook_port/_test/received"
  bash "$tools/alertmanager_ctl.sh" start "$dir/am" "$am_port" "http://127.0.0.1:$webhook_port" \
    "${VORN_AM_DEPARTMENT:-ops}"

  cat >"$dir/stack.env" <<ENV
VORN_PG_HOST=127.0.0.1
VORN_PG_PORT=$pg_port
VORN_PG_USER=postgres
VORN_PG_PASSWORD='$(printf '%s' "$pg_password" | sed "s/'/'\\\\''/g")'
VORN_PG_DB=vorn_plugin_monitor
VORN_PG_SOCKET_DIR=$dir/pg
VORN_PG_DATA=$dir/pg/data
VORN_PG_BIN=$pg_bin
VORN_REDIS_HOST=127.0.0.1
VORN_REDIS_PORT=$redis_port
VORN_REDIS_PASSWORD=$redis_password
VORN_SENTINEL_PORT=$sentinel_port
VORN_STACK_DIR=$dir
VORN_STACK_SH=$self
VORN_PROM_PORT=$prom_port
VORN_PROM_DIR=$dir/prom
VORN_SSH_PORT=$(cat "$dir/ssh.port")
VORN_SSH_USER=$ssh_user
VORN_SSH_PASSWORD=$(cat "$ssh_password_file")
VORN_SSH_HOST_KEY='$(cat "$dir/ssh/host_key.line")'
VORN_AM_PORT=$am_port
VORN_AM_DIR=$dir/am
VORN_WEBHOOK_PORT=$webhook_port
ENV
  echo "stack started: postgresql 127.0.0.1:$pg_port, redis 127.0.0.1:$redis_port, sentinel 127.0.0.1:$sentinel_port, prometheus 127.0.0.1:$prom_port, sshd 127.0.0.1:$(cat "$dir/ssh.port"), alertmanager 127.0.0.1:$am_port, webhook stand-in 127.0.0.1:$webhook_port"
}

pg_start() {
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
    -o "-p $(cat "$dir/pg.port") -k $dir/pg -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null
}
pg_stop() {
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null
}
redis_start() {
  local port pw
  port=$(cat "$dir/redis.port"); pw=$(cat "$dir/redis.pw")
  redis-server --port "$port" --bind 127.0.0.1 --requirepass "$pw" \
    --masterauth "$pw" --daemonize yes --dir "$dir" --save '' --appendonly no \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  wait_for 10 redis-cli -p "$port" -a "$pw" --no-auth-warning ping
}
redis_stop() {
  redis-cli -p "$(cat "$dir/redis.port")" -a "$(cat "$dir/redis.pw")" --no-auth-warning shutdown nosave >/dev/null 2>&1 || true
  wait_for 10 bash -c "! redis-cli -p $(cat "$dir/redis.port") ping"
}

ssh_user_setup() {
  id -u "$ssh_user" >/dev/null 2>&1 ||
    useradd --create-home --shell /bin/bash --comment "web terminal tests" "$ssh_user" 2>/dev/null ||
    id -u "$ssh_user" >/dev/null  # another stack created it meanwhile
  if [ ! -s "$ssh_password_file" ]; then
    mkdir -p "$(dirname "$ssh_password_file")"
    chmod 700 "$(dirname "$ssh_password_file")"
    local tmp
    tmp=$(mktemp "$ssh_password_file.XXXXXX")
    printf 'vt-%s\n' "$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')" >"$tmp"
    mv -n "$tmp" "$ssh_password_file"; rm -f "$tmp"
  fi
  printf '%s:%s\n' "$ssh_user" "$(cat "$ssh_password_file")" | chpasswd
}
ssh_setup() {
  ssh_user_setup
  mkdir -p "$dir/ssh"
  rm -f "$dir/ssh/host_ed25519_key" "$dir/ssh/host_ed25519_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/ssh/host_ed25519_key"
  awk '{print $1, $2}' "$dir/ssh/host_ed25519_key.pub" >"$dir/ssh/host_key.line"
  free_port >"$dir/ssh.port"
  cat >"$dir/ssh/sshd_config" <<CONF
ListenAddress 127.0.0.1:$(cat "$dir/ssh.port")
HostKey $dir/ssh/host_ed25519_key
PidFile $dir/ssh/sshd.pid
AllowUsers $ssh_user
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitEmptyPasswords no
# Password checks against /etc/shadow by sshd itself: the PAM session modules of a
# container (pam_loginuid) would refuse the session.
UsePAM no
UseDNS no
MaxStartups 200
MaxSessions 200
MaxAuthTries 6
LoginGraceTime 30
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AcceptEnv LANG LC_*
LogLevel INFO
CONF
  ssh_start
}
ssh_start() {
  # sshd wants its privilege-separation directory, owned by root and not writable by others.
  mkdir -p /run/sshd; chmod 755 /run/sshd
  /usr/sbin/sshd -f "$dir/ssh/sshd_config" -E "$dir/ssh/sshd.log"
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$(cat "$dir/ssh.port") && head -c 4 <&3 | grep -q SSH-"
}
ssh_stop() {
  local pid
  pid=$(cat "$dir/ssh/sshd.pid" 2>/dev/null) || return 0
  # The listener and the per-connection processes it forked: an outage ends the sessions too.
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  rm -f "$dir/ssh/sshd.pid"
  wait_for 10 bash -c "! exec 3<>/dev/tcp/127.0.0.1/$(cat "$dir/ssh.port")"
}

stop() {
  [ -f "$dir/ssh/sshd.pid" ] && ssh_stop
  [ -d "$dir/am" ] && bash "$tools/alertmanager_ctl.sh" stop "$dir/am"
  [ -f "$dir/webhook.pid" ] && kill "$(cat "$dir/webhook.pid")" 2>/dev/null || true
  [ -d "$dir/prom" ] && VORN_PROM_CTL_DIR="$dir/prom" "$(dirname "$self")/../tools/bin/systemctl" stop prometheus
  for f in sentinel redis; do
    [ -f "$dir/$f.pid" ] && kill "$(cat "$dir/$f.pid")" 2>/dev/null || true
  done
  if [ -d "$dir/pg/data" ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  pg-start) pg_start ;;
  pg-stop) pg_stop ;;
  redis-start) redis_start ;;
  redis-stop) redis_stop ;;
  ssh-start) ssh_start ;;
  ssh-stop) ssh_stop ;;
  am-start) bash "$tools/alertmanager_ctl.sh" start "$dir/am" ;;
  am-stop) bash "$tools/alertmanager_ctl.sh" stop "$dir/am" ;;
  *) echo "usage: $0 start|stop|pg-start|pg-stop|redis-start|redis-stop|ssh-start|ssh-stop|am-start|am-stop DIR" >&2; exit 2 ;;
esac
