"""The in-memory Nacos of tools/fake_nacos.py, which the other tests lean on."""

import hashlib
import http.client
import threading
import time
from urllib.parse import quote

import pytest

from harness import GROUP, FakeNacos, port_is_open, send_on, wait_for

CONFIGS = "/v1/cs/configs"
LISTENER = "/v1/cs/configs/listener"
INSTANCE = "/v1/ns/instance"


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


# --- authentication --------------------------------------------------------


def forge(token):
    """The token with one character of its signature changed."""
    return token[:-1] + ("1" if token[-1] == "0" else "0")



@pytest.mark.parametrize("make_token, status, body", [
    (lambda n: None, 403, "token invalid!"),
    (lambda n: "not-a-token", 403, "token invalid!"),
    (lambda n: forge(n.login()), 403, "token invalid!"),
    (lambda n: n.login(), 404, "config data not exist"),          # accepted, config absent
], ids=["missing", "garbage", "forged", "valid"])
def test_open_api_needs_a_valid_token(fake_nacos, make_token, status, body):
    token = make_token(fake_nacos)
    params = {"dataId": "x", "group": GROUP}
    if token is not None:
        params["accessToken"] = token
    res = fake_nacos.open_api("GET", CONFIGS, params=params)
    assert (res.status, res.text) == (status, body)


@pytest.mark.parametrize("user, password", [("nacos", "wrong"), ("someone", None)])
def test_login_refuses_wrong_credentials(fake_nacos, user, password):
    res = fake_nacos.open_api("POST", "/v1/auth/login",
                              form={"username": user, "password": password or fake_nacos.password})
    assert (res.status, res.text) == (403, "unknown user!")
    assert fake_nacos.tokens() == []


def test_login_answers_token_and_ttl_and_accepts_header_token(fake_nacos):
    res = fake_nacos.open_api("POST", "/v1/auth/login",
                              form={"username": fake_nacos.user, "password": fake_nacos.password})
    assert res.status == 200
    answer = res.json()
    assert answer["tokenTtl"] == 18000 and answer["globalAdmin"] is True
    assert fake_nacos.tokens() == [answer["accessToken"]]
    by_header = fake_nacos.open_api("GET", CONFIGS, params={"dataId": "x", "group": GROUP},
                                    headers={"accessToken": answer["accessToken"]})
    assert by_header.status == 404


@pytest.mark.nacos(token_ttl=1)
def test_token_expires_after_its_ttl(fake_nacos):
    token = fake_nacos.login()
    params = {"dataId": "x", "group": GROUP, "accessToken": token}
    assert fake_nacos.open_api("GET", CONFIGS, params=params).status == 404
    refused = wait_for(lambda: (lambda r: r if r.status == 403 else None)(
        fake_nacos.open_api("GET", CONFIGS, params=params)), timeout=5, message="expiry")
    assert refused.text == "token expired!"


def test_token_stays_valid_across_a_restart(fake_nacos):
    token = fake_nacos.login()
    fake_nacos.publish("kept", "a: 1")
    fake_nacos.kill()
    assert not port_is_open(fake_nacos.port)
    fake_nacos.start()
    res = fake_nacos.open_api("GET", CONFIGS,
                              params={"dataId": "kept", "group": GROUP, "accessToken": token})
    assert res.status == 404, "state must start empty, token must still be accepted"


def test_without_user_no_token_is_needed(tmp_path):
    nacos = FakeNacos(tmp_path, user=None).start()
    try:
        res = nacos.open_api("POST", CONFIGS, form={"dataId": "d", "group": GROUP, "content": "c"})
        assert (res.status, res.text) == (200, "true")
    finally:
        nacos.kill()


def test_call_log_hides_token_and_password(fake_nacos):
    token = fake_nacos.login()
    fake_nacos.open_api("GET", CONFIGS, params={"dataId": "x", "group": GROUP, "accessToken": token})
    calls = fake_nacos.calls()
    assert [(c["method"], c["path"]) for c in calls] == [
        ("POST", "/nacos/v1/auth/login"), ("GET", "/nacos/v1/cs/configs")]
    assert calls[0]["params"] == {"username": fake_nacos.user, "password": "***"}
    assert calls[1]["params"] == {"dataId": "x", "group": GROUP, "accessToken": "***"}
    assert token not in repr(calls) and fake_nacos.password not in repr(calls)


# --- configuration ---------------------------------------------------------


@pytest.mark.parametrize("tenant", ["", "dev"])
@pytest.mark.parametrize("in_body", [True, False], ids=["form", "query"])
def test_config_publish_get_delete(fake_nacos, in_body, tenant):
    token = fake_nacos.login()
    key = {"dataId": "app", "group": GROUP, "accessToken": token}
    if tenant:
        key["tenant"] = tenant
    content = "名字: 监控\nport: 1\n"
    publish = dict(key, content=content, type="yaml")
    res = (fake_nacos.open_api("POST", CONFIGS, form=publish) if in_body
           else fake_nacos.open_api("POST", CONFIGS, params=publish))
    assert (res.status, res.text) == (200, "true")

    got = fake_nacos.open_api("GET", CONFIGS, params=key)
    assert (got.status, got.text) == (200, content)
    assert got.header("Config-Type") == "yaml" and got.header("Content-MD5") == md5(content)
    stored_as = "app@@" + GROUP + ("@@" + tenant if tenant else "")
    assert fake_nacos.configs() == {stored_as: {"content": content, "type": "yaml",
                                                "md5": md5(content)}}
    if tenant:  # other namespaces do not see it
        other = dict(key)
        other.pop("tenant")
        assert fake_nacos.open_api("GET", CONFIGS, params=other).status == 404

    for _ in range(2):  # deleting twice is fine
        res = fake_nacos.open_api("DELETE", CONFIGS, params=key)
        assert (res.status, res.text) == (200, "true")
    got = fake_nacos.open_api("GET", CONFIGS, params=key)
    assert (got.status, got.text) == (404, "config data not exist")
    assert fake_nacos.configs() == {}


@pytest.mark.parametrize("drop", ["dataId", "group", "content", "blank content"])
def test_config_publish_rejects_incomplete_requests(fake_nacos, drop):
    form = {"dataId": "app", "group": GROUP, "content": "a: 1", "accessToken": fake_nacos.login()}
    if drop == "blank content":
        form["content"] = " \n "
    else:
        del form[drop]
    assert fake_nacos.open_api("POST", CONFIGS, form=form).status == 400
    assert fake_nacos.configs() == {}


def listen(nacos, token, probe, timeout_ms):
    start = time.monotonic()
    res = nacos.open_api("POST", LISTENER, params={"accessToken": token},
                         form={"Listening-Configs": probe},
                         headers={"Long-Pulling-Timeout": str(timeout_ms)},
                         timeout=timeout_ms / 1000 + 5)
    return res, time.monotonic() - start


@pytest.mark.parametrize("tenant", ["", "dev"])
def test_listener_answers_at_once_when_md5_differs(fake_nacos, tenant):
    fake_nacos.control("POST", "/_test/config", {"dataId": "a", "group": GROUP, "content": "x: 1",
                                                 "type": "yaml", "tenant": tenant})
    token = fake_nacos.login()
    suffix = "\x02" + tenant if tenant else ""
    current = "a\x02%s\x02%s%s\x01" % (GROUP, md5("x: 1"), suffix)
    stale = "b\x02%s\x02%s\x01" % (GROUP, md5("gone"))  # absent config: md5 "" differs
    res, elapsed = listen(fake_nacos, token, current + stale, 10000)
    assert res.status == 200 and elapsed < 5
    assert res.text == quote("b\x02%s\x01" % GROUP, safe="")
    res, _ = listen(fake_nacos, token, "a\x02%s\x02old%s\x01" % (GROUP, suffix), 10000)
    assert res.text == quote("a\x02%s%s\x01" % (GROUP, suffix), safe="")


@pytest.mark.parametrize("change", ["publish", "delete"])
def test_listener_is_woken_by_a_change(fake_nacos, change):
    fake_nacos.publish("a", "x: 1")
    token = fake_nacos.login()
    result = {}
    poll = threading.Thread(target=lambda: result.update(
        zip(("res", "elapsed"), listen(fake_nacos, token,
                                       "a\x02%s\x02%s\x01" % (GROUP, md5("x: 1")), 20000))))
    poll.start()
    try:
        wait_for(lambda: fake_nacos.listeners("a"), timeout=5, message="held poll")
        if change == "publish":
            fake_nacos.publish("a", "x: 2")
        else:
            fake_nacos.delete("a")
    finally:
        poll.join(25)
    assert result["res"].status == 200 and result["elapsed"] < 10
    assert result["res"].text == quote("a\x02%s\x01" % GROUP, safe="")
    assert fake_nacos.listeners() == []


def test_listener_times_out_with_empty_body(fake_nacos):
    fake_nacos.publish("a", "x: 1")
    fake_nacos.publish("other", "y: 1")
    token = fake_nacos.login()
    # A change of a config nobody listens to must not end the poll early.
    other = threading.Thread(target=lambda: fake_nacos.publish("other", "y: 2"))
    other.start()
    res, elapsed = listen(fake_nacos, token, "a\x02%s\x02%s\x01" % (GROUP, md5("x: 1")), 400)
    other.join()
    assert (res.status, res.text) == (200, "")
    assert 0.4 <= elapsed < 3


# --- naming ----------------------------------------------------------------


def register(nacos, token, ip, port, **extra):
    form = dict({"ip": ip, "port": str(port), "serviceName": "svc", "accessToken": token}, **extra)
    res = nacos.open_api("POST", INSTANCE, form=form)
    assert (res.status, res.text) == (200, "ok")


def test_instances_register_list_and_deregister(fake_nacos):
    token = fake_nacos.login()
    register(fake_nacos, token, "127.0.0.1", 8001, ephemeral="false",
             metadata='{"version":"latest"}')
    register(fake_nacos, token, "127.0.0.2", 8002, weight="2", clusterName="c2")
    register(fake_nacos, token, "127.0.0.1", 8001, ephemeral="false",
             metadata='{"version":"v2"}')  # replaces

    res = fake_nacos.open_api("GET", INSTANCE + "/list",
                              params={"serviceName": "svc", "accessToken": token})
    listing = res.json()
    assert listing["name"] == GROUP + "@@svc"
    hosts = {h["port"]: h for h in listing["hosts"]}
    assert sorted(hosts) == [8001, 8002]
    assert {k: hosts[8001][k] for k in ("instanceId", "ip", "weight", "healthy", "enabled",
                                        "ephemeral", "clusterName", "serviceName", "metadata")} \
        == {"instanceId": "127.0.0.1#8001#DEFAULT#DEFAULT_GROUP@@svc", "ip": "127.0.0.1",
            "weight": 1.0, "healthy": True, "enabled": True, "ephemeral": False,
            "clusterName": "DEFAULT", "serviceName": "DEFAULT_GROUP@@svc",
            "metadata": {"version": "v2"}}
    assert hosts[8002]["weight"] == 2.0 and hosts[8002]["ephemeral"] is True

    fake_nacos.set_healthy("svc", "127.0.0.2", 8002, False)
    healthy = fake_nacos.open_api("GET", INSTANCE + "/list", params={
        "serviceName": "svc", "healthyOnly": "true", "accessToken": token}).json()["hosts"]
    assert [h["port"] for h in healthy] == [8001]
    in_c2 = fake_nacos.open_api("GET", INSTANCE + "/list", params={
        "serviceName": "svc", "clusters": "c2", "accessToken": token}).json()["hosts"]
    assert [h["port"] for h in in_c2] == [8002]

    # An ephemeral removal leaves the persistent instance alone.
    gone = {"ip": "127.0.0.1", "port": "8001", "serviceName": "svc", "accessToken": token}
    assert fake_nacos.open_api("DELETE", INSTANCE, params=gone).text == "ok"
    assert len(fake_nacos.instances("svc")) == 2
    assert fake_nacos.open_api("DELETE", INSTANCE, params=dict(gone, ephemeral="false")).text == "ok"
    assert [(i["ip"], i["port"]) for i in fake_nacos.instances()] == [("127.0.0.2", 8002)]


def test_service_list_pages(fake_nacos):
    token = fake_nacos.login()
    for i, name in enumerate(["c", "a", "b"]):
        register(fake_nacos, token, "127.0.0.1", 9000 + i, serviceName=name)
    pages = [fake_nacos.open_api("GET", "/v1/ns/service/list", params={
        "pageNo": str(n), "pageSize": "2", "accessToken": token}).json() for n in (1, 2)]
    assert pages == [{"count": 3, "doms": ["a", "b"]}, {"count": 3, "doms": ["c"]}]


def test_connection_is_kept_alive(fake_nacos):
    conn = http.client.HTTPConnection("127.0.0.1", fake_nacos.port, timeout=5)
    try:
        first = send_on(conn, "GET", "/_test/configs")
        sock = conn.sock
        second = send_on(conn, "GET", "/_test/instances")
        assert (first.status, second.status) == (200, 200)
        assert sock is not None and conn.sock is sock
    finally:
        conn.close()

