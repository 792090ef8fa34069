"""The stand-in platform gateway of tools/fake_gateway.py, which the agent and host tests lean on."""

import http.client
import json
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlencode

import pytest

from harness import FakeGateway, GATEWAY_PATHS, free_port, http_request, serve_http, stop_http, wait_for

HOSTS = "/api/hosts/list"
BATCHES = "/api/batches"
BATCH_HOSTS = "/api/batches/ipList"
RUN = "/api/hosts/runScript"
LOG_UPDATE = "/api/hosts/runScript/logUpdate"
BATCH_QUERY = "paged=false&sortBy=id&sortOrder=desc"

ALL = "tok-all-5f1c"
DEV = "tok-dev-93ab"

STATE = {
    "hosts": [
        {"id": 1, "uuid": "u-1", "ip": "10.0.0.1", "departmentName": "研发部", "departmentId": 3,
         "operatingSystem": "CentOS", "architecture": "x86_64", "version": "7.9",
         "agentStatus": "在线"},
        {"id": 2, "uuid": "u-2", "ip": "10.0.0.2", "departmentName": "运维部", "departmentId": 4,
         "operatingSystem": "Ubuntu", "architecture": "aarch64", "version": "22.04",
         "agentStatus": "离线"},
        {"id": 3, "uuid": "u-3", "ip": "192.168.1.10", "departmentName": "运维部",
         "departmentId": 4, "operatingSystem": "Kylin", "architecture": "x86_64",
         "version": "V10", "agentStatus": "在线", "installTime": "2024-05-01 10:00:00"},
    ],
    "batches": [
        {"id": 10, "createdAt": "2024-01-02 08:00:00", "description": "web servers",
         "name": "web", "userName": "alice", "hostIds": [1, 3]},
        {"id": 20, "createdAt": "2024-02-03 09:00:00", "description": "databases",
         "name": "db", "userName": "bob", "hostIds": [2, 3]},
        {"id": 5, "name": "empty", "hostIds": []},
    ],
    "tokens": {ALL: {}, DEV: {"hosts": [1, 2], "batches": [20, 5]}},
}


def expression(text):
    """The search expression the service builds from a user's search text."""
    return ('@{(ip ~ "' + text + '" or agentStatus ~ "' + text + '" or osInfo ~ "' + text
            + '" or architecture ~ "' + text + '")}')


def host_query(search):
    """The host-list query string as the service sends it: form-encoded, sorted by name."""
    return urlencode(sorted({"paged": "false", "search": search}.items()))


def ids(res):
    body = res.json()
    assert body["code"] == "0", body
    assert body["data"]["total"] == len(body["data"]["results"])
    return [r["id"] for r in body["data"]["results"]]


def run_body(host_ids, op_type="1", token=ALL):
    return {"AuthToken": token, "timeout": 300, "webIp": "127.0.0.1:8443", "type": op_type,
            "taskId": "0b7e4d8e-3f3c-4d2b-9a51-6f0e1c2d3a4b", "hostIds": host_ids,
            "command": "cd /tmp && sh x.sh"}


@pytest.fixture
def gateway(tmp_path):
    gw = FakeGateway(tmp_path / "gateway").start()
    gw.set_state(STATE)
    yield gw
    gw.kill()


class Receiver:
    """A tiny HTTP server on loopback that keeps every POST it gets and answers 200."""

    def __init__(self):
        posts = self.posts = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                posts.append({"path": self.path, "type": self.headers.get("Content-Type"),
                              "json": json.loads(data), "at": time.monotonic()})
                answer = b'{"code":200}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = serve_http(Handler)

    def url(self, path="/api/vorn-plugin-monitor/hosts/scriptResult"):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def close(self):
        stop_http(self.server)


@pytest.fixture
def receiver():
    rec = Receiver()
    yield rec
    rec.close()


# --- hosts -------------------------------------------------------------------


@pytest.mark.parametrize("token, want", [(ALL, [1, 2, 3]), (DEV, [1, 2])], ids=["all", "dev"])
def test_host_list_holds_the_hosts_the_token_may_see(gateway, token, want):
    res = gateway.api("GET", HOSTS, token, host_query(expression("")))
    assert res.status == 200 and res.header("Content-Type").startswith("application/json")
    assert ids(res) == want
    first = res.json()["data"]["results"][0]
    assert first == STATE["hosts"][0]
    assert list(first) == ["id", "uuid", "ip", "departmentName", "departmentId",
                           "operatingSystem", "architecture", "version", "agentStatus"]


@pytest.mark.parametrize("token, search, want", [
    (ALL, expression(""), [1, 2, 3]),
    (ALL, expression("10.0.0"), [1, 2]),
    (ALL, expression("离线"), [2]),
    (ALL, expression("centos 7"), [1]),        # osInfo joins system and version; case ignored
    (ALL, expression("22.04"), [2]),
    (ALL, expression("AARCH"), [2]),
    (ALL, expression("x86"), [1, 3]),
    (DEV, expression("x86"), [1]),
    (ALL, expression("no such host"), []),
    (ALL, '@{ip = "10.0.0.1"}', [1]),
    (ALL, '@{ip = "10.0.0"}', []),
    (ALL, '@{(architecture ~ "x86" and agentStatus ~ "在线") or ip ~ "0.2"}', [1, 2, 3]),
    (ALL, '@{architecture ~ "x86" and (agentStatus ~ "离线" or ip ~ "192")}', [3]),
    (ALL, '@{ip ~ "a\\"b"}', []),
    (ALL, None, [1, 2, 3]),
])
def test_search_filters_hosts(gateway, token, search, want):
    query = host_query(search) if search is not None else "paged=false"
    assert ids(gateway.api("GET", HOSTS, token, query)) == want
    [call] = gateway.calls(HOSTS)
    assert call["query"] == query, "the raw query is kept as sent"
    if search is not None:
        assert call["params"] == {"paged": "false", "search": search}
    assert call["headers"]["AuthToken"] == token


def test_raw_query_keeps_encoding_and_order(gateway):
    odd = "search=%40%7B%28ip%20~%20%22%22%29%7D&paged=false"
    assert ids(gateway.api("GET", HOSTS, ALL, odd, headers={"Accept": "application/json"})) \
        == [1, 2, 3]
    [call] = gateway.calls(HOSTS, "GET")
    assert call["query"] == odd
    assert call["params"]["search"] == '@{(ip ~ "")}'
    assert call["headers"]["Accept"] == "application/json"


@pytest.mark.parametrize("search", [
    'ip ~ "x"',
    '@{(ip ~ "x"}',
    '@{(ip ~ "x") or}',
    '@{(ip "x")}',
    '@{(name ~ "x")}',
    '@{(ip ~ "x)}',
    '@{(ip ~ "x")} extra',
])
def test_malformed_search_is_refused(gateway, search):
    res = gateway.api("GET", HOSTS, ALL, host_query(search))
    body = res.json()
    assert res.status == 200 and body["code"] == "400" and body["data"] is None
    assert body["message"].startswith("search参数错误")


@pytest.mark.parametrize("path, query, want", [
    (HOSTS, "page=2&size=2", [3]),
    (HOSTS, "size=1", [1]),
    (HOSTS, "", [1, 2, 3]),
    (BATCHES, "sortBy=id&sortOrder=desc&page=1&size=2", [20, 10]),
])
def test_lists_are_paged_unless_paged_is_false(gateway, path, query, want):
    body = gateway.api("GET", path, ALL, query).json()
    assert [r["id"] for r in body["data"]["results"]] == want
    assert body["data"]["total"] == 3


# --- batches -----------------------------------------------------------------


@pytest.mark.parametrize("token, query, want", [
    (ALL, BATCH_QUERY, [20, 10, 5]),
    (ALL, "paged=false&sortBy=id&sortOrder=asc", [5, 10, 20]),
    (ALL, "paged=false", [5, 10, 20]),
    (ALL, "paged=false&sortBy=name&sortOrder=desc", [10, 5, 20]),
    (DEV, BATCH_QUERY, [20, 5]),
])
def test_batches_are_the_tokens_in_the_order_asked(gateway, token, query, want):
    res = gateway.api("GET", BATCHES, token, query, headers={"Content-Type": "application/json"})
    assert ids(res) == want
    by_id = {b["id"]: b for b in res.json()["data"]["results"]}
    if 20 in by_id:
        assert by_id[20] == {"id": 20, "createdAt": "2024-02-03 09:00:00",
                             "description": "databases", "name": "db", "userName": "bob"}
    if 5 in by_id:
        assert by_id[5] == {"id": 5, "createdAt": "", "description": "", "name": "empty",
                            "userName": ""}


@pytest.mark.parametrize("token, batch, want", [
    (ALL, "10", [1, 3]),
    (ALL, "20", [2, 3]),
    (DEV, "20", [2]),      # host 3 is not the token's
    (DEV, "10", []),       # nor is the batch
    (ALL, "5", []),
    (ALL, "99", []),
])
def test_batch_hosts_are_the_visible_members(gateway, token, batch, want):
    res = gateway.api("GET", BATCH_HOSTS, token, urlencode({"id": batch}))
    assert ids(res) == want
    for host in res.json()["data"]["results"]:
        source = next(h for h in STATE["hosts"] if h["id"] == host["id"])
        assert host == {"id": source["id"], "ip": source["ip"],
                        "operatingSystem": source["operatingSystem"],
                        "version": source["version"], "agentStatus": source["agentStatus"],
                        "installTime": source.get("installTime", "")}


def test_batch_hosts_need_a_numeric_id(gateway):
    body = gateway.api("GET", BATCH_HOSTS, ALL, "id=ten").json()
    assert body["code"] == "400" and body["data"] is None


# --- tokens, methods, paths --------------------------------------------------

CALLS = [("GET", HOSTS, host_query(expression("")), None), ("GET", BATCHES, BATCH_QUERY, None),
         ("GET", BATCH_HOSTS, "id=10", None), ("POST", RUN, "", run_body([1])),
         ("POST", LOG_UPDATE, "", {"subLogId": "1", "stdout": "x", "status": "成功"})]


@pytest.mark.parametrize("auth_status", [None, 200], ids=["default-status", "status-200"])
@pytest.mark.parametrize("token", [None, "", "tok-unknown"], ids=["missing", "empty", "unknown"])
@pytest.mark.parametrize("method, path, query, body", CALLS, ids=[c[1] for c in CALLS])
def test_unknown_token_is_refused(gateway, method, path, query, body, token, auth_status):
    if auth_status is not None:
        gateway.set_state(dict(STATE, authStatus=auth_status))
    res = gateway.api(method, path, token, query, body)
    assert res.status == (auth_status or 401)
    assert res.json() == {"code": "401", "message": "token无效", "data": None}
    assert gateway.scripts() == [] and gateway.log_updates() == []
    assert [c["status"] for c in gateway.calls(path)] == [res.status]


@pytest.mark.parametrize("method, path, status", [
    ("GET", RUN, 405), ("POST", HOSTS, 405), ("GET", "/api/hosts/nope", 404)])
def test_wrong_method_or_path(gateway, method, path, status):
    res = gateway.api(method, path, ALL, body={} if method == "POST" else None)
    assert res.status == status and res.json()["code"] == str(status)


# --- script runs and log updates ---------------------------------------------


def test_run_script_is_recorded_with_its_token(gateway):
    body = run_body([1, 3, 99], op_type="3", token=DEV)
    res = gateway.api("POST", RUN, DEV, body=body)
    assert res.status == 200
    answer = res.json()
    assert answer["code"] == "0"
    data = answer["data"]
    assert data["taskId"] == body["taskId"] and data["refused"] == [3, 99]
    assert [s["hostId"] for s in data["subLogs"]] == [1]
    [script] = gateway.scripts()
    assert script == {"token": DEV, "body": body, "subLogs": data["subLogs"]}
    [call] = gateway.calls(RUN, "POST")
    assert call["json"] == body and json.loads(call["body"]) == body
    assert call["headers"]["Content-Type"] == "application/json"
    assert call["headers"]["AuthToken"] == DEV
    time.sleep(0.2)
    assert gateway.callbacks() == [], "nothing is posted back without a callback URL"


def test_each_run_gets_fresh_sub_log_ids(gateway):
    first = gateway.api("POST", RUN, ALL, body=run_body([1, 2])).json()["data"]["subLogs"]
    second = gateway.api("POST", RUN, ALL, body=run_body([1])).json()["data"]["subLogs"]
    issued = [s["subLogId"] for s in first + second]
    assert len(set(issued)) == 3 and all(isinstance(i, str) and i for i in issued)


@pytest.mark.parametrize("path", [RUN, LOG_UPDATE])
@pytest.mark.parametrize("body, ctype, status, code", [
    ("{not json", "application/json", 400, "400"),
    ("[1, 2]", "application/json", 400, "400"),
    ('{"hostIds": [1]}', "text/plain", 415, "415"),
])
def test_posts_need_a_json_object(gateway, path, body, ctype, status, code):
    res = gateway.api("POST", path, ALL, body=body, headers={"Content-Type": ctype})
    assert res.status == status and res.json()["code"] == code
    assert gateway.scripts() == [] and gateway.log_updates() == []


def test_run_script_needs_a_list_of_host_ids(gateway):
    res = gateway.api("POST", RUN, ALL, body=run_body("1"))
    assert res.json()["code"] == "400" and gateway.scripts() == []


def test_log_update_is_recorded_and_answered(gateway):
    sub_log = gateway.api("POST", RUN, ALL, body=run_body([2])).json()["data"]["subLogs"][0]
    updates = [{"subLogId": sub_log["subLogId"], "stdout": "卸载成功", "status": "成功"},
               {"subLogId": "not-issued", "stdout": "", "status": "失败"}]
    for update in updates:
        res = gateway.api("POST", LOG_UPDATE, ALL, body=update)
        assert res.status == 200
        assert res.json() == {"code": "0", "message": "ok", "data": {"detail": "日志已更新"}}
    assert gateway.log_updates() == [{"token": ALL, "body": updates[0], "known": True},
                                     {"token": ALL, "body": updates[1], "known": False}]


# --- failure switches --------------------------------------------------------


@pytest.mark.parametrize("options, status, code, message, data", [
    ({}, 200, "500", "服务内部错误", None),
    ({"code": "E1001", "message": "网关繁忙", "status": 500}, 500, "E1001", "网关繁忙", None),
    ({"code": "404", "data": {"total": 0, "results": []}}, 200, "404", "服务内部错误", {"total": 0, "results": []}),
    ({"code": "0", "message": "success", "data": {"total": 0}}, 200, "0", "success", {"total": 0}),
])
def test_code_switch_answers_another_envelope(gateway, options, status, code, message, data):
    gateway.set_failure(HOSTS, "code", **options)
    res = gateway.api("GET", HOSTS, ALL, host_query(expression("")))
    assert res.status == status
    assert res.json() == {"code": code, "message": message, "data": data}
    assert ids(gateway.api("GET", BATCHES, ALL, BATCH_QUERY)) == [20, 10, 5], "other paths answer"
    gateway.clear_failure(HOSTS)
    assert ids(gateway.api("GET", HOSTS, ALL, host_query(expression("")))) == [1, 2, 3]


@pytest.mark.parametrize("options, status", [({}, 502), ({"status": 503}, 503)])
def test_html_switch_answers_an_error_page(gateway, options, status):
    gateway.set_failure(BATCHES, "html", **options)
    res = gateway.api("GET", BATCHES, ALL, BATCH_QUERY)
    assert res.status == status and res.header("Content-Type").startswith("text/html")
    assert res.text.lstrip().startswith("<html>") and str(status) in res.text
    with pytest.raises(ValueError):
        res.json()
    assert [c["status"] for c in gateway.calls(BATCHES)] == [status]


def test_switch_for_all_paths_and_a_path_of_its_own(gateway):
    gateway.set_failure("*", "code", code="503", message="维护中")
    gateway.set_failure(RUN, "html")
    for method, path, query, body in CALLS:
        res = gateway.api(method, path, ALL, query, body)
        if path == RUN:
            assert res.status == 502
        else:
            assert res.json()["code"] == "503", path
    assert gateway.scripts() == []
    gateway.clear_failure()
    assert gateway.failures() == {}
    assert ids(gateway.api("GET", HOSTS, ALL, "paged=false")) == [1, 2, 3]


def test_switch_with_times_ends_by_itself(gateway):
    gateway.set_failure(HOSTS, "code", times=2)
    codes = [gateway.api("GET", HOSTS, ALL, "paged=false").json()["code"] for _ in range(3)]
    assert codes == ["500", "500", "0"]
    assert gateway.failures() == {}


def test_close_switch_drops_the_connection(gateway):
    gateway.set_failure(RUN, "close")
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        gateway.api("POST", RUN, ALL, body=run_body([1]))
    assert [c["status"] for c in gateway.calls(RUN)] == [0]
    assert gateway.scripts() == []


def test_hung_call_times_out_while_others_are_answered(gateway):
    gateway.set_failure(HOSTS, "hang")
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        gateway.api("GET", HOSTS, ALL, "paged=false", timeout=1.0)
    assert time.monotonic() - started >= 1.0
    assert len(gateway.held(HOSTS)) == 1, "the call is still held after the client gave up"
    # Held calls take no other request's thread.
    assert ids(gateway.api("GET", BATCHES, ALL, BATCH_QUERY, timeout=2.0)) == [20, 10, 5]
    with pytest.raises(TimeoutError):
        gateway.api("GET", HOSTS, ALL, "paged=false", timeout=0.5)
    assert len(gateway.held(HOSTS)) == 2


def test_cleared_hang_lets_the_held_call_go_on(gateway):
    gateway.set_failure(HOSTS, "hang")
    result = {}
    waiter = threading.Thread(target=lambda: result.update(
        res=gateway.api("GET", HOSTS, DEV, "paged=false", timeout=20)))
    waiter.start()
    try:
        wait_for(lambda: gateway.held(HOSTS), timeout=5, message="held call")
        time.sleep(0.3)
        assert "res" not in result, "answered while the switch was set"
        gateway.clear_failure(HOSTS)
    finally:
        waiter.join(10)
    assert ids(result["res"]) == [1, 2]
    assert gateway.held() == []


# --- script results posted back ----------------------------------------------


def expected_result(host, op_type, stdout, sub_log, token=ALL):
    return {"AuthToken": token, "hostId": str(host["id"]), "type": op_type,
            "taskId": run_body([])["taskId"], "stdout": stdout, "uuid": host["uuid"],
            "ip": host["ip"], "deptName": host["departmentName"],
            "departmentId": str(host["departmentId"]),
            "operatingSystem": host["operatingSystem"], "architecture": host["architecture"],
            "osVersion": host["version"], "subLogId": sub_log}


def test_script_results_are_posted_back(gateway, receiver):
    gateway.set_callback(receiver.url(), host_stdout={"3": "自定义输出"})
    res = gateway.api("POST", RUN, ALL, body=run_body([3, 99, 1]))
    sub_logs = {s["hostId"]: s["subLogId"] for s in res.json()["data"]["subLogs"]}
    wait_for(lambda: len(gateway.callbacks()) == 2, timeout=5, message="two results")
    posts = receiver.posts
    assert [p["path"] for p in posts] == ["/api/vorn-plugin-monitor/hosts/scriptResult"] * 2
    assert all(p["type"] == "application/json" for p in posts)
    host1, host3 = STATE["hosts"][0], STATE["hosts"][2]
    assert posts[0]["json"] == expected_result(host3, "1", "自定义输出", sub_logs[3])
    assert posts[1]["json"]["stdout"] != "自定义输出"
    assert posts[1]["json"] == expected_result(host1, "1", posts[1]["json"]["stdout"], sub_logs[1])
    assert all(isinstance(v, str) for p in posts for v in p["json"].values())
    assert [(c["hostId"], c["status"], c["answer"], c["error"]) for c in gateway.callbacks()] \
        == [("3", 200, '{"code":200}', None), ("1", 200, '{"code":200}', None)]


@pytest.mark.parametrize("op_type, marker, version", [
    ("1", "安装成功", "1.6.1"), ("2", "卸载成功", None), ("3", "升级成功", "1.7.0")])
def test_default_output_carries_the_success_marker(gateway, receiver, op_type, marker, version):
    own = "安装成功 on host 2 only"
    gateway.set_callback(receiver.url(), host_stdout={"2": {"1": own}})
    gateway.api("POST", RUN, ALL, body=run_body([1, 2], op_type=op_type))
    wait_for(lambda: len(receiver.posts) == 2, timeout=5, message="results")
    first, second = (p["json"]["stdout"] for p in receiver.posts)
    assert marker in first
    versions = [l.split(":", 1)[1] for l in first.split("\n") if "版本" in l]
    assert versions == ([version] if version else [])
    assert second == (own if op_type == "1" else first)


def test_type_texts_and_delay_of_the_callback(gateway, receiver):
    gateway.set_callback(receiver.url(), stdout={"2": "removed: 卸载成功"}, delay=0.6)
    sent = time.monotonic()
    gateway.api("POST", RUN, ALL, body=run_body([1], op_type="2"))
    wait_for(lambda: receiver.posts, timeout=5, message="result")
    assert receiver.posts[0]["at"] - sent >= 0.6
    assert receiver.posts[0]["json"]["stdout"] == "removed: 卸载成功"


def test_unreachable_callback_is_recorded_and_the_server_goes_on(gateway):
    gateway.set_callback("http://127.0.0.1:%d/result" % free_port())
    assert gateway.api("POST", RUN, ALL, body=run_body([1, 2])).json()["code"] == "0"
    done = wait_for(lambda: (lambda c: c if len(c) == 2 else None)(gateway.callbacks()),
                    timeout=5, message="attempts")
    assert [c["status"] for c in done] == [None, None] and all(c["error"] for c in done)
    gateway.set_callback(None)
    gateway.api("POST", RUN, ALL, body=run_body([1]))
    time.sleep(0.2)
    assert len(gateway.callbacks()) == 2


# --- state -------------------------------------------------------------------


def test_preload_state_and_reset(tmp_path, receiver):
    preload = dict(STATE, authStatus=200, callback={"url": receiver.url("/r"), "delay": 0})
    gw = FakeGateway(tmp_path / "preloaded").start(preload=preload)
    try:
        state = gw.state()
        assert state["authStatus"] == 200 and state["callback"]["url"] == receiver.url("/r")
        assert state["tokens"][DEV] == {"hosts": [1, 2], "batches": [20, 5]}
        assert state["tokens"][ALL] == {"hosts": "*", "batches": "*"}
        assert ids(gw.api("GET", HOSTS, DEV, "paged=false")) == [1, 2]
        gw.api("POST", RUN, ALL, body=run_body([1]))
        wait_for(lambda: receiver.posts, timeout=5, message="result of the preloaded callback")

        gw.set_failure(HOSTS, "code")
        gw.reset()
        assert gw.calls() == [] and gw.scripts() == [] and gw.failures() == {}
        assert gw.callbacks() == []
        res = gw.api("GET", HOSTS, DEV, "paged=false")
        assert (res.status, res.json()["code"]) == (401, "401"), "tokens are gone"
    finally:
        gw.kill()


@pytest.mark.parametrize("state", [
    {"hosts": [{"ip": "10.0.0.1"}]},
    {"hosts": [{"id": "1"}]},
    {"hosts": [{"id": 1}, {"id": 1}]},
    {"hosts": [{"id": 1}], "batches": [{"id": 2, "hostIds": [7]}]},
    {"hosts": [{"id": 1}], "tokens": {"t": {"hosts": [2]}}},
    {"tokens": {"t": {"batches": [1]}}},
    {"authStatus": "401"},
    {"callback": {"url": "ftp://127.0.0.1/x"}},
    [],
])
def test_invalid_state_is_refused_and_the_old_one_kept(gateway, state):
    res = http_request(gateway.port, "POST", "/_test/state", body=state)
    assert res.status == 400 and "error" in res.json()
    assert ids(gateway.api("GET", HOSTS, DEV, "paged=false")) == [1, 2]


def test_paths_known_to_the_harness_are_served(gateway):
    for path in GATEWAY_PATHS:
        gateway.set_failure(path, "code", code="E-" + path)
    assert sorted(gateway.failures()) == sorted(GATEWAY_PATHS)
    res = http_request(gateway.port, "POST", "/_test/failure", body={"path": "/api/x", "mode": "code"})
    assert res.status == 400
