"""Router behaviour outside the route table: 404s, trailing-slash redirects, keep-alive."""

import threading
from urllib.parse import urlsplit

import pytest

from harness import API, QuietHandler, send_on, serve_http, stop_http

# Every route of the service (method, path below API).
ROUTE_TABLE = [
    ("POST", "/removeAgents"),
    ("GET", "/monitor/query"),
    ("GET", "/monitor/query_range"),
    ("GET", "/monitor/targets"),
    ("GET", "/hosts/lists"),
    ("GET", "/hosts/notInstalled"),
    ("POST", "/hosts/scriptResult"),
    ("GET", "/hosts/batches"),
    ("GET", "/hosts/batchIps"),
    ("POST", "/agent/register"),
    ("POST", "/agent/remove"),
    ("POST", "/agent/testRemove"),
    ("POST", "/agent/update"),
    ("GET", "/webterminal"),
    ("GET", "/alert/update"),
    ("GET", "/alert/query"),
    ("POST", "/alert/add"),
    ("POST", "/alert/update"),
    ("GET", "/alert/delete"),
    ("GET", "/alert/metrics"),
    ("GET", "/alert/list"),
    ("POST", "/alert/updateState"),
    ("GET", "/alert/states"),
    ("GET", "/overview/count"),
    ("GET", "/overview/pie"),
    ("GET", "/overview/line"),
    ("GET", "/overview/alert_count"),
]

# The routes the binary serves so far: add entries of ROUTE_TABLE as they land.
EXISTING_ROUTES = list(ROUTE_TABLE)

assert set(EXISTING_ROUTES) <= set(ROUTE_TABLE), "EXISTING_ROUTES must come from ROUTE_TABLE"

NOT_FOUND = b"404 page not found"


def other_method(method):
    return "POST" if method == "GET" else "GET"


def check_not_found(res):
    assert (res.status, res.body) == (404, NOT_FOUND)
    assert (res.header("Content-Type") or "").startswith("text/plain")


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE"])
@pytest.mark.parametrize("path", [
    API + "/nope",
    API + "/alert",
    API,
    API + "/",
    "/",
    "/api/other-plugin/alert/list",
    API + "/alert/list/extra",
])
def test_unknown_path_gets_404(shared_service, method, path):
    body = b"{}" if method in ("POST", "PUT") else None
    check_not_found(shared_service.request(method, path, body=body))


@pytest.mark.parametrize("method, path", [
    (other_method(m), p) for m, p in EXISTING_ROUTES if (other_method(m), p) not in ROUTE_TABLE])
def test_wrong_method_on_known_path_gets_404(shared_service, method, path):
    check_not_found(shared_service.request(method, API + path, body=b"{}"))


@pytest.mark.parametrize("method, path", EXISTING_ROUTES)
def test_trailing_slash_redirects_to_the_route(shared_service, method, path):
    res = shared_service.request(method, API + path + "/", body=b"{}" if method == "POST" else None)
    assert res.status == (301 if method == "GET" else 307)
    assert urlsplit(res.header("Location") or "").path == API + path


def test_connection_is_kept_alive(shared_service):
    conn = shared_service.connection()
    try:
        first = send_on(conn, "GET", API + "/keep-alive-1")
        sock = conn.sock
        second = send_on(conn, "POST", API + "/keep-alive-2", body=b'{"a": 1}',
                         headers={"Content-Type": "application/json"})
        third = send_on(conn, "GET", API + "/keep-alive-3")
        for res in (first, second, third):
            check_not_found(res)
        assert sock is not None and conn.sock is sock, "the server closed the connection"
    finally:
        conn.close()
    for n in (1, 2, 3):
        shared_service.wait_msg(r"req_uri:%s/keep-alive-%d$" % (API, n))




def test_in_flight_counts_requests_read_and_not_yet_answered(service):
    # A Prometheus that answers the alert pull and holds each query until it is released: the
    # proxied queries stay in flight until then.
    release = threading.Event()

    class Prometheus(QuietHandler):
        def do_GET(self):
            if self.path.startswith("/api/v1/query"):
                release.wait(30)
                return self.reply(200, b'{"status":"success","data":{"resultType":"vector","result":[]}}')
            self.reply(200, b'{"status":"success","data":{"alerts":[]}}')

    prometheus = serve_http(Prometheus)
    try:
        svc = service({"monitor_server": {"ip": "127.0.0.1", "port": str(prometheus.server_address[1])}})
        assert svc.in_flight() == 0, "the asking request is not counted"
        results = []
        threads = [threading.Thread(target=lambda n=n: results.append(
            svc.request("GET", API + "/monitor/query?query=up%d" % n, timeout=30).status)) for n in range(2)]
        for t in threads:
            t.start()
        try:
            svc.wait_in_flight(2)
            assert svc.in_flight() == 2
        finally:
            release.set()
            for t in threads:
                t.join(30)
        assert results == [200, 200]
        assert svc.in_flight() == 0
    finally:
        release.set()
        stop_http(prometheus)
