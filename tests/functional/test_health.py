"""The operators' probes: liveness, readiness of PostgreSQL, Redis and the configuration
center, and the address rule that guards them."""

import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import API, TcpRelay, psql, wait_for
from test_prometheus import clean_tables

TOKEN = "tok-readiness-71c0d2"


def _text(r):
    return r.body.decode()


def test_probes_answer_this_host_and_are_not_logged_per_request(service):
    svc = service()
    for _ in range(3):
        r = svc.get("/healthz")
        assert (r.status, _text(r)) == (200, "ok\n")
        r = svc.get("/readyz")
        assert (r.status, _text(r)) == (200, "ok\n")
    assert r.headers.get("Content-Type", "").startswith("text/plain")
    assert not [rec for rec in svc.log_records() if rec["level"] not in ("debug", "trace")
                and ("/healthz" in rec["msg"] or "/readyz" in rec["msg"])]


@pytest.mark.parametrize("allow", [["10.9.9.9/32"], []], ids=["other-range", "empty-list"])
def test_probes_refuse_peers_outside_the_allowed_ranges(service, allow):
    svc = service({"http_server": {"metrics_allow": allow}})
    for path in ("/healthz", "/readyz"):
        assert svc.get(path).status == 403
        # A forwarding header never stands for the connection's own address.
        assert svc.get(path, headers={"X-Forwarded-For": "10.9.9.9", "X-Real-IP": "10.9.9.9"}).status == 403
    assert svc.get("/api/vorn-plugin-monitor/alert/metrics").status == 200, "the service's routes are not affected"


def test_readiness_names_each_unusable_dependency_and_recovers(service):
    pg = TcpRelay(os.environ["VORN_PG_PORT"], os.environ["VORN_PG_HOST"])
    redis = TcpRelay(os.environ.get("VORN_REDIS_PORT", "6379"), os.environ["VORN_REDIS_HOST"])
    try:
        svc = service(remote_overrides={"psql_server": {"db_addr": "127.0.0.1", "port": str(pg.port)},
                                        "redis_server": {"host": "127.0.0.1:%d" % redis.port}})
        assert svc.get("/readyz").status == 200

        def readiness():
            r = svc.get("/readyz")
            return r.status, _text(r)

        pg.cut()
        status, body = wait_for(lambda: (lambda s: s if s[0] == 503 else None)(readiness()), 10,
                                interval=0.3, message="postgres not ready")
        assert "postgres" in body and "redis" not in body and "config" not in body, body
        redis.cut()
        wait_for(lambda: readiness() == (503, "not ready: postgres redis\n"), 10, interval=0.3,
                 message="both not ready")
        # A load balancer keeps probing: no line per probe.
        for _ in range(20):
            assert readiness()[0] == 503
        pg.restore()
        redis.restore()
        wait_for(lambda: readiness() == (200, "ok\n"), 30, interval=0.3, message="ready again")
        assert svc.get("/healthz").status == 200

        # Each change of readiness is logged once, naming the dependency: a warning when lost,
        # an info line when back; a probe's 503 is no error.
        for name in ("postgres", "redis"):
            assert len(svc.find_msgs(r"^readiness: %s is not usable: \S" % name, "warning")) == 1, name
            assert len(svc.find_msgs(r"^readiness: %s is usable again$" % name, "info")) == 1, name
        assert not svc.find_msgs("readiness: config")
        assert not [r for r in svc.log_records() if r["level"] == "error" and "/readyz" in r["msg"]]
    finally:
        pg.close()
        redis.close()


def test_readiness_names_the_configuration_center(service, fake_nacos):
    svc = service()
    assert svc.get("/readyz").status == 200
    fake_nacos.kill()
    r = wait_for(lambda: (lambda r: r if r.status == 503 else None)(svc.get("/readyz")), 10, interval=0.3,
                 message="config not ready")
    assert _text(r) == "not ready: config\n"
    assert svc.get("/healthz").status == 200
    assert len(svc.find_msgs(r"^readiness: config is not usable: \S", "warning")) == 1
    assert not [r for r in svc.log_records() if r["level"] == "error" and "/readyz" in r["msg"]]


def probe_storm(svc, count=200):
    """count concurrent probes: their (status, body, seconds taken)."""
    def one(_):
        began = time.monotonic()
        try:
            r = svc.request("GET", "/readyz", timeout=30)
            return r.status, _text(r), time.monotonic() - began
        except Exception as e:  # noqa: BLE001 - no answer is an outcome to report
            return type(e).__name__, "", time.monotonic() - began
    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


def assert_all_ready(answers, bound=3.0):
    not_ready = [a for a in answers if a[:2] != (200, "ok\n")]
    assert not not_ready, "%d of %d probes not ready, e.g. %s" % (len(not_ready), len(answers), not_ready[:3])
    slowest = max(a[2] for a in answers)
    assert slowest < bound, "a probe took %.1f s" % slowest


def test_readiness_is_answered_while_the_gateway_lane_is_busy(fake_gateway, service):
    clean_tables()
    fake_gateway.set_state({"hosts": [{"id": 1, "ip": "10.0.3.1", "agentStatus": "在线"}],
                            "tokens": {TOKEN: {"hosts": [1]}}})
    svc = service({"gateway": {"timeout": "15s"}})
    assert svc.get("/readyz").status == 200
    fake_gateway.set_failure("*", "hang")
    try:
        with ThreadPoolExecutor(40) as pool:
            lists = [pool.submit(svc.request, "GET", API + "/hosts/lists", None, {"authToken": TOKEN}, 60)
                     for _ in range(40)]
            # Every thread of the lane that calls out is held by the gateway, the rest queued.
            wait_for(lambda: len(fake_gateway.held()) >= 16, 15, interval=0.2, message="the lane held")
            answers = probe_storm(svc)
            fake_gateway.clear_failure()
            listed = [f.result() for f in lists]
    finally:
        fake_gateway.clear_failure()
    assert_all_ready(answers)
    assert len(listed) == 40


class TableLock:
    """Holds exclusive locks on tables in a session of its own until released."""

    def __init__(self, tables):
        env = os.environ
        self.proc = subprocess.Popen(
            ["runuser", "-u", "postgres", "--", "psql", "-h", env["VORN_PG_SOCKET_DIR"], "-p", env["VORN_PG_PORT"],
             "-U", "postgres", "-d", env["VORN_PG_DB"], "-qAt", "-v", "ON_ERROR_STOP=1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write("BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT 'held';\n" % tables)
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("ROLLBACK;\n")
            self.proc.stdin.close()
            self.proc.wait(30)


def test_an_exhausted_database_pool_is_still_ready(service):
    svc = service({"psql_pool": {"max_conns": 2}, "http_server": {"workers": 4}})
    assert svc.get("/readyz").status == 200
    lock = TableLock("rules, rule_targets, monitor_host_lists")
    try:
        with ThreadPoolExecutor(6) as pool:
            targets = [pool.submit(svc.request, "GET", API + "/monitor/targets", None, None, 60) for _ in range(6)]
            # Both pooled connections wait for the lock; the other requests wait for them.
            wait_for(lambda: int(psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                      "'vorn-plugin-monitor' AND wait_event_type = 'Lock'")) >= 2,
                     15, interval=0.2, message="the pool's connections held")
            answers = []
            for _ in range(3):
                answers += probe_storm(svc, 20)
                time.sleep(1)
            lock.release()
            done = [f.result() for f in targets]
    finally:
        lock.release()
    assert_all_ready(answers)
    assert all(r.status == 200 for r in done)
