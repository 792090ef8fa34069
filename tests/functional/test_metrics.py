"""The service's own metrics at GET /metrics: the exposition format, and counters that move
when the matching thing happens."""

import re
import secrets
import subprocess

import pytest

from harness import API, metric_samples as samples, metric_value as value
from test_hardening import exchange, status_of, strict_service  # noqa: F401  (strict_service is a fixture)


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


# --- every answer counted once ---------------------------------------------------------------

WS_ROUTE = API + "/webterminal"
UPGRADE = (b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://elsewhere.example\r\n\r\n" % WS_ROUTE.encode())

# (id, raw request, status, method label, route label): answers the server gives itself, the
# router's redirects, the refusals of requests it cannot or will not read (the last two past the
# limits of strict_service: a 32 KiB header, a 4 KiB body) and of upgrades; each counted once.
OWN_ANSWERS = [
    ("redirect-get", b"GET %s/alert/list/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % API.encode(), 301,
     "GET", "unmatched"),
    ("redirect-post", b"POST %s/alert/add/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
     % API.encode(), 307, "POST", "unmatched"),
    ("malformed", b"HELLO\r\n\r\n", 400, "other", "unmatched"),
    ("no-host", b"GET /healthz HTTP/1.1\r\n\r\n", 400, "GET", "unmatched"),
    ("bad-length", b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, "POST", "unmatched"),
    ("transfer-coding", b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501, "POST",
     "unmatched"),
    ("header-too-large", b"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n", 431, "GET",
     "unmatched"),
    ("body-too-large", b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + b"a" * 5000, 413, "POST",
     "unmatched"),
    ("no-upgrade", b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % WS_ROUTE.encode(), 400, "GET",
     WS_ROUTE),
    ("foreign-origin", UPGRADE, 403, "GET", WS_ROUTE),
]


def request_counts(text):
    return {labels: v for (name, labels), v in samples(text).items() if name == "vorn_http_requests_total"}


@pytest.mark.parametrize("raw, status, method, route", [c[1:] for c in OWN_ANSWERS], ids=[c[0] for c in OWN_ANSWERS])
def test_the_servers_own_answers_are_counted_once_with_their_code(strict_service, raw, status, method, route):
    svc = strict_service
    before = request_counts(scrape(svc).body.decode())
    assert status_of(exchange(svc.http_port, raw)) == status
    after = request_counts(scrape(svc).body.decode())
    grown = {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}
    # The scrape before it, and the answer itself.
    assert grown == {'{code="200",method="GET",route="/metrics"}': 1,
                     '{code="%d",method="%s",route="%s"}' % (status, method, route): 1}, grown


GATEWAY_TOKEN = "tok-metrics-5b7e21"
LIST_BATCHES = ("GET", API + "/hosts/batches", None)
INSTALL = ("POST", API + "/agent/register", {"AuthToken": GATEWAY_TOKEN, "webIp": "10.1.1.1:8443", "hostIds": [1]})

# (id, the service's request, the gateway path, how the gateway answers (a failure switch, None:
# as usual), the code of the service's answer, the result counted). The service reads the
# gateway's envelope whatever the HTTP status; the count says whether the call went well.
GATEWAY_CALLS = [
    ("list-ok", LIST_BATCHES, "/api/batches", None, 200, "ok"),
    ("list-http-500", LIST_BATCHES, "/api/batches", {"code": "500", "status": 500}, 400, "error"),
    ("list-http-500-code-0", LIST_BATCHES, "/api/batches",
     {"code": "0", "status": 500, "data": {"total": 0, "results": []}}, 200, "error"),
    ("list-code-500", LIST_BATCHES, "/api/batches", {"code": "500"}, 400, "error"),
    ("list-html-502", LIST_BATCHES, "/api/batches", {"mode": "html"}, 400, "error"),
    ("script-ok", INSTALL, "/api/hosts/runScript", None, 200, "ok"),
    ("script-http-500", INSTALL, "/api/hosts/runScript", {"code": "500", "status": 500}, 200, "error"),
]


@pytest.mark.parametrize("call, path, switch, code, result", [c[1:] for c in GATEWAY_CALLS],
                         ids=[c[0] for c in GATEWAY_CALLS])
def test_gateway_calls_count_by_how_they_went(service, fake_gateway, call, path, switch, code, result):
    fake_gateway.set_state({"hosts": [{"id": 1, "ip": "10.0.0.1"}], "tokens": {GATEWAY_TOKEN: {}}})
    if switch:
        options = dict(switch)
        fake_gateway.set_failure(path, options.pop("mode", "code"), **options)
    svc = service({"gateway": {"timeout": "2s"}})
    method, route, body = call
    r = svc.request(method, route, body=body, headers={"authToken": GATEWAY_TOKEN})
    assert r.json()["code"] == code, r.json()
    text = scrape(svc).body.decode()
    counted = {k[1]: v for k, v in samples(text).items() if k[0] == "vorn_gateway_requests_total"}
    assert counted == {'{call="%s",result="%s"}' % (path, result): 1}, counted
