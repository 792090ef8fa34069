"""The service's own metrics at GET /metrics: the exposition format, and counters that move
when the matching thing happens."""

import re
import secrets
import subprocess

from harness import API, metric_samples as samples, metric_value as value


def scrape(svc):
    r = svc.get("/metrics")
    assert r.status == 200, r.status
    return r


def test_exposition_passes_promtool_and_names_the_build(service):
    svc = service()
    r = scrape(svc)
    assert r.headers.get("Content-Type") == "text/plain; version=0.0.4"
    text = r.body.decode()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    info = [k for k in samples(text) if k[0] == "vorn_build_info"]
    assert len(info) == 1 and re.search(r'revision="[0-9a-f]{12}|revision="unknown"', info[0][1]), info
    assert value(text, "vorn_http_connections") >= 1, "this scrape's own connection is open"
    assert value(text, "vorn_pg_pool_connections", state="idle") + \
        value(text, "vorn_pg_pool_connections", state="in_use") >= 1


def test_a_scan_of_random_paths_counts_as_one_series(service):
    svc = service()
    before = scrape(svc).body.decode()
    paths = ["/scan-%s" % secrets.token_hex(6) for _ in range(40)]
    for p in paths:
        assert svc.get(p).status == 404
    svc.get(API + "/alert/metrics")
    after = scrape(svc).body.decode()
    grown = value(after, "vorn_http_requests_total", route="unmatched", method="GET", code="404") - \
        value(before, "vorn_http_requests_total", route="unmatched", method="GET", code="404")
    assert grown == 40
    assert not any(p in after for p in paths)
    assert value(after, "vorn_http_requests_total", route=API + "/alert/metrics", method="GET", code="200") >= 1
    assert value(after, "vorn_http_request_duration_seconds_count", route="unmatched") >= 40
    # Methods outside the usual ones share one label.
    svc.request("BREW", "/scan-x")
    assert value(scrape(svc).body.decode(), "vorn_http_requests_total", route="unmatched", method="other",
                 code="404") == 1


def test_gateway_failures_and_refusals_are_counted(service):
    svc = service()  # no gateway is registered: every gateway call fails
    r = svc.get(API + "/hosts/lists", headers={"authToken": "t"})
    assert r.json()["code"] != 200
    text = scrape(svc).body.decode()
    assert value(text, "vorn_gateway_requests_total", call="/api/hosts/list", result="error") == 1
    assert value(text, "vorn_gateway_request_duration_seconds_count", call="/api/hosts/list") == 1
    # A header past the limit: 431, counted as a refusal.
    svc2 = service({"http_server": {"max_header_bytes": 2048}})
    assert svc2.get("/x", headers={"X-Big": "a" * 4096}).status == 431
    assert value(scrape(svc2).body.decode(), "vorn_http_rejected_total", reason="header_too_large") == 1


def test_metrics_answer_only_the_allowed_addresses(service):
    svc = service({"http_server": {"metrics_allow": ["10.9.9.9/32"]}})
    assert svc.get("/metrics").status == 403
    assert svc.get("/metrics", headers={"X-Forwarded-For": "10.9.9.9"}).status == 403
