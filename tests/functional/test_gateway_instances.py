"""Where the service finds the platform gateway. By default the center is asked before every
call. With gateway.instance_refresh set, the instances of vorn-gateway are kept in memory and read
again from the center at that period instead; an instance that gives no answer is left out until
the next read; while none is kept the center is asked per call, with the same answers as ever."""

import time

import pytest

from harness import API, FakeGateway, free_port, wait_for

TOKEN = "tok-gw-5a1c93e07d"
STATE = {
    "hosts": [],
    "batches": [{"id": 10, "name": "web", "userName": "alice", "createdAt": "2024-01-01", "description": "d",
                 "hostIds": []}],
    "tokens": {TOKEN: {"hosts": [], "batches": [10]}},
}
GATEWAY = "vorn-gateway"
REFRESH = 2  # seconds between two reads of the center when the list is kept
KEPT = {"gateway": {"timeout": "2s", "instance_refresh": "%ds" % REFRESH}}


def batches(svc):
    """One gateway-backed request: (code, msg) of the answer."""
    body = svc.request("GET", API + "/hosts/batches", headers={"authToken": TOKEN}, timeout=10).json()
    return body["code"], body["msg"]


def lookups(nacos):
    """The center's instance-list calls about the gateway so far."""
    return [c for c in nacos.calls("/nacos/v1/ns/instance/list")
            if c["params"].get("serviceName") == "DEFAULT_GROUP@@" + GATEWAY]


@pytest.fixture
def gateways(tmp_path):
    """Starts stand-in gateways with the state above on demand; all are stopped at the end."""
    started = []

    def start(name):
        gw = FakeGateway(tmp_path / name).start()
        gw.set_state(STATE)
        started.append(gw)
        return gw
    yield start
    for gw in started:
        gw.kill()


@pytest.mark.parametrize("gateway", [{}, {"instance_refresh": "0"}], ids=["absent", "zero"])
def test_without_the_setting_every_call_asks_the_center(fake_nacos, service, gateways, gateway):
    gw = gateways("gw")
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", gw.port)
    svc = service({"gateway": dict(gateway, timeout="2s")})
    counts = [len(lookups(fake_nacos))]
    for _ in range(5):
        assert batches(svc) == (200, "已获取全部批次")
        counts.append(len(lookups(fake_nacos)))
    assert all(b > a for a, b in zip(counts, counts[1:])), counts
    assert len(gw.calls("/api/batches")) == 5
    # Gone from the center: the very next call says so.
    fake_nacos.deregister_instance(GATEWAY, "127.0.0.1", gw.port)
    assert batches(svc) == (400, "instance list is empty!")


def test_repeated_calls_do_not_ask_the_center_each_time(fake_nacos, service, gateways):
    gw = gateways("gw")
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", gw.port)
    svc = service(KEPT)
    wait_for(lambda: lookups(fake_nacos), message="the first read of the gateway's instances")

    before, start = len(lookups(fake_nacos)), time.monotonic()
    answers = [batches(svc) for _ in range(20)]
    asked, took = len(lookups(fake_nacos)) - before, time.monotonic() - start
    assert answers == [(200, "已获取全部批次")] * 20
    assert len(gw.calls("/api/batches")) == 20
    # Only the background reads, one every period, while the 20 calls ran.
    assert asked <= 1 + int(took // REFRESH), "%d lookups for 20 calls in %.1fs" % (asked, took)


def test_center_is_asked_while_no_instance_is_kept(fake_nacos, service, gateways):
    svc = service(KEPT)
    # No gateway registered: the center's answer, as before.
    assert batches(svc) == (400, "instance list is empty!")
    # Registered now: the next call finds it at once, without waiting for the next read.
    gw = gateways("gw")
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", gw.port)
    assert batches(svc) == (200, "已获取全部批次")

    # The center fails the lookups: within a read's period the kept list is dropped and the calls
    # get the center's error again.
    fake_nacos.refuse("GET", "/v1/ns/instance/list", 500, "server is busy")
    code, msg = wait_for(lambda: (lambda a: a if a[0] == 400 else None)(batches(svc)), timeout=REFRESH + 5,
                         interval=0.5, message="the center's error")
    assert msg == "select instances %s failed: status 500, server is busy" % GATEWAY
    # It answers again: the next call finds the gateway at once.
    fake_nacos.refuse(None, None)
    assert batches(svc) == (200, "已获取全部批次")


def test_a_gateway_moved_to_another_port_is_used_within_a_read_period(fake_nacos, service, gateways):
    old = gateways("old")
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", old.port)
    svc = service(KEPT)
    assert batches(svc) == (200, "已获取全部批次")
    assert len(old.calls("/api/batches")) == 1

    new = gateways("new")
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", new.port)
    fake_nacos.deregister_instance(GATEWAY, "127.0.0.1", old.port)
    old.kill()
    moved = time.monotonic()
    wait_for(lambda: batches(svc)[0] == 200, timeout=REFRESH + 5, interval=0.2, message="a call to the moved gateway")
    assert time.monotonic() - moved <= REFRESH + 2
    assert [batches(svc) for _ in range(5)] == [(200, "已获取全部批次")] * 5
    assert len(new.calls("/api/batches")) == 6


def test_an_instance_that_is_down_is_left_out_after_its_first_failure(fake_nacos, service, gateways):
    live = gateways("live")
    dead = free_port()  # registered, nothing listens there
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", live.port)
    fake_nacos.register_instance(GATEWAY, "127.0.0.1", dead)
    svc = service(KEPT)
    wait_for(lambda: lookups(fake_nacos), message="the first read of the gateway's instances")

    before = len(lookups(fake_nacos))
    answers = [batches(svc) for _ in range(30)]
    reads = len(lookups(fake_nacos)) - before
    failures = [i for i, a in enumerate(answers) if a[0] != 200]
    # Each list read may send one call to the dead instance before it is left out again.
    assert len(failures) <= 1 + reads, answers
    assert len(live.calls("/api/batches")) == 30 - len(failures)
    assert all("refused" in answers[i][1] for i in failures), answers
    # Once it failed, the calls that follow within the same list all reach the live one.
    if failures and reads == 0:
        assert all(a == (200, "已获取全部批次") for a in answers[failures[0] + 1:])

    # The live one stops too: it is the last one left, so calls fail as they did without the list.
    live.kill()
    assert batches(svc)[0] == 400
