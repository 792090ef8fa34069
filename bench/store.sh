#!/usr/bin/env bash
# SaveAlertList and the read of all rows beside plain psql doing the same work on the same server, in
# one run: 10,000 inserts (one transaction per row) and a read of 100,000 rows.
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-10000}
ROWS=${ROWS:-100000}
# STORE_BENCH=path runs another build's store_bench (an older one, say) in the same way.
store_bench=${STORE_BENCH:-./build/store_bench}
stackdir=$(mktemp -d /tmp/vorn-bench-store.XXXXXX)
trap 'bash scripts/stack.sh stop "$stackdir" >/dev/null 2>&1; rm -rf "$stackdir"' EXIT
bash scripts/stack.sh start "$stackdir" >/dev/null
set -a; . "$stackdir/stack.env"; set +a
export PGPASSWORD="$VORN_PG_PASSWORD"
q() { psql -h 127.0.0.1 -p "$VORN_PG_PORT" -U postgres -d "$1" -qAt "${@:2}"; }
q postgres -c "CREATE DATABASE bench_service" -c "CREATE DATABASE bench_psql"

# The same schema in both databases.
BENCH_DB=bench_psql "$store_bench" query >/dev/null
BENCH_DB=bench_service "$store_bench" query >/dev/null

cols="alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state"
/usr/bin/python3 - "$N" >"$stackdir/inserts.sql" <<PY
import sys
n = int(sys.argv[1])
for i in range(n):
    print("INSERT INTO alerts ($cols) VALUES ('alert-%d', 'group-%d', '10.0.%d.%d', 'alice', 'ops', '紧急', "
          "'CPU使用率过高,请尽快处理!', 'cpu使用率', 'CPU使用大于80%%，当前使用率{{ \$value }}%%. ', "
          "'2024-05-02 00:30:05', '', '', '', '待确认');" % (i, i % 200, i // 250 % 250, i % 250))
PY

echo "== insert $N rows, one transaction per row"
t0=$(date +%s.%N); q bench_psql -f "$stackdir/inserts.sql"; t1=$(date +%s.%N)
psql_ins=$(/usr/bin/python3 -c "print($N/($t1-$t0))")
svc=$(BENCH_DB=bench_service "$store_bench" insert "$N")
echo "service: $svc"
svc_ins=$(echo "$svc" | sed -E 's/.*rate=([0-9.]+).*/\1/')
echo "psql:    rate=$(printf '%.0f' "$psql_ins")/s"
echo "ratio service/psql: $(/usr/bin/python3 -c "print(round($svc_ins/$psql_ins, 2))")"

echo "== read $ROWS rows"
extra=$((ROWS - N))
BENCH_DB=bench_service BENCH_PREFIX=more- "$store_bench" insert "$extra" >/dev/null
t0=$(date +%s.%N); q bench_service -c "SELECT id, $cols FROM alerts ORDER BY id desc" -c "SELECT count(*) FROM alerts" >/dev/null; t1=$(date +%s.%N)
psql_q=$(/usr/bin/python3 -c "print($t1-$t0)")
svc=$(BENCH_DB=bench_service "$store_bench" query)
echo "service: $svc"
svc_q=$(echo "$svc" | sed -E 's/.*seconds=([0-9.]+).*/\1/')
echo "psql -At: seconds=$(printf '%.3f' "$psql_q")"
echo "ratio service/psql time: $(/usr/bin/python3 -c "print(round($svc_q/$psql_q, 2))")"
