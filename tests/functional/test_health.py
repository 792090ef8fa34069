"""The operators' probes: liveness, readiness of PostgreSQL, Redis and the configuration
center, and the address rule that guards them."""

import os

import pytest

from harness import TcpRelay, wait_for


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
        pg.restore()
        redis.restore()
        wait_for(lambda: readiness() == (200, "ok\n"), 30, interval=0.3, message="ready again")
        assert svc.get("/healthz").status == 200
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
