#!/usr/bin/env bash
# Starts or stops the real servers the service works with, by hand, on loopback ports with
# data directories below DIR:  stack.sh start DIR | stack.sh stop DIR
# "start" writes DIR/stack.env with the addresses and credentials (shell syntax).
set -euo pipefail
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

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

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
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
    -o "-p $pg_port -k $dir/pg -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null
  echo "$pg_port" >"$dir/pg.port"
  runuser -u postgres -- psql -h "$dir/pg" -p "$pg_port" -U postgres -qAt -c "CREATE DATABASE vorn_plugin_monitor" >/dev/null

  # Redis, and a sentinel watching it.
  redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$redis_password" \
    --masterauth "$redis_password" --daemonize yes --dir "$dir" --save '' --appendonly no \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  wait_for 10 redis-cli -p "$redis_port" -a "$redis_password" --no-auth-warning ping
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
ENV
  echo "stack started: postgresql 127.0.0.1:$pg_port, redis 127.0.0.1:$redis_port, sentinel 127.0.0.1:$sentinel_port"
}

stop() {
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
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
