"""Capacity kept apart: requests that wait on the gateway never take the threads that routes
needing only the database use, so that Prometheus's own poll of its scrape targets is answered
while the gateway hangs."""

import time
from concurrent.futures import ThreadPoolExecutor

from harness import API, wait_for
from test_prometheus import clean_tables

TOKEN = "tok-capacity-5b1e93"


def test_database_routes_are_served_while_gateway_calls_hang(fake_gateway, service):
    clean_tables()
    fake_gateway.set_state({"hosts": [{"id": 1, "ip": "10.0.3.1", "agentStatus": "在线"}],
                            "tokens": {TOKEN: {"hosts": [1]}}})
    svc = service({"http_server": {"workers": 2, "remote_workers": 2}, "gateway": {"timeout": "20s"}})
    fake_gateway.set_failure("*", "hang")
    try:
        with ThreadPoolExecutor(6) as pool:
            lists = [pool.submit(svc.request, "GET", API + "/hosts/lists", None, {"authToken": TOKEN}, 60)
                     for _ in range(6)]
            # Both gateway threads are held now, and four listings wait for them.
            wait_for(lambda: len([c for c in fake_gateway.calls() if c.get("status") is None]) >= 2, 10,
                     message="two gateway calls held")
            started = time.monotonic()
            targets = svc.request("GET", API + "/monitor/targets", timeout=30)
            metrics = svc.request("GET", API + "/alert/metrics", timeout=30)
            waited = time.monotonic() - started
            fake_gateway.clear_failure()
            answers = [f.result() for f in lists]
    finally:
        fake_gateway.clear_failure()
    assert targets.status == 200 and metrics.status == 200
    assert metrics.json()["code"] == 200, metrics.json()
    # Far below the gateway's 20 s time-out that the listings wait out.
    assert waited < 10, "database routes waited %.1f s behind the gateway" % waited
    assert all(a.status == 200 for a in answers)
