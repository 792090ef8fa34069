"""A gateway that does not answer. A request asks the gateway for the caller's hosts once, so a
hanging gateway costs it one time-out; after gateway.breaker_after time-outs in a row the calls
fail at once with a message saying the gateway is not answering, until a trial call after the
interval gets an answer."""

import time

import pytest

from harness import API, metric_value, wait_for

TOKEN = "tok-brk-3f9a61c2e8"
STATE = {
    "hosts": [{"id": 1, "ip": "10.0.0.1"}, {"id": 2, "ip": "10.0.0.2"}],
    "tokens": {TOKEN: {"hosts": "*"}},
}
TIMEOUT = 1.0  # gateway.timeout, seconds
LISTS = "/api/hosts/list"


def call(svc, route, timeout=20):
    """(seconds taken, answer body) of one request with the token."""
    start = time.monotonic()
    r = svc.request("GET", API + route, headers={"authToken": TOKEN}, timeout=timeout)
    assert r.status == 200, r
    return time.monotonic() - start, r.json()


@pytest.fixture
def gateway(fake_gateway):
    fake_gateway.set_state(STATE)
    return fake_gateway


@pytest.mark.parametrize("route, figures", [
    ("/overview/count", ("currentMonthSum", "monitorSum", "upSum", "unProcess")),
    ("/overview/pie", ("level", "metric")),
])
def test_one_request_asks_for_the_callers_hosts_once(service, gateway, route, figures):
    # A breaker that never opens here: only the calls per request are looked at.
    svc = service({"gateway": {"timeout": "%gs" % TIMEOUT, "breaker_after": 100}})
    took, body = call(svc, route)
    assert body["code"] == 200, body
    assert len(gateway.calls(LISTS)) == 1

    gateway.set_failure(LISTS, "hang")
    try:
        for n in (2, 3):
            took, body = call(svc, route)
            # The answer is as before: the figures that need the hosts are left empty.
            assert body["code"] == 200 and body["msg"], body
            assert all(body["data"][f] in (0, None, []) for f in figures), body
            assert len(gateway.calls(LISTS)) == n, "one gateway call per request"
            assert TIMEOUT * 0.9 <= took < TIMEOUT * 2, "one time-out, not one per figure: %.1fs" % took
    finally:
        gateway.clear_failure()


def host_lists(svc):
    took, body = call(svc, "/hosts/lists?paged=false")
    return took, body["code"], body.get("msg", "")


def test_after_time_outs_in_a_row_calls_fail_at_once_until_a_trial_call_is_answered(service, gateway):
    svc = service({"gateway": {"timeout": "%gs" % TIMEOUT, "breaker_after": 3, "breaker_open": "2s",
                               "breaker_open_max": "4s"}})
    assert host_lists(svc)[1] == 200
    gateway.set_failure(LISTS, "hang")
    # Time-outs in a row: each costs the time-out and says so.
    for _ in range(3):
        took, code, msg = host_lists(svc)
        assert code != 200 and "timed out" in msg, msg
        assert took >= TIMEOUT * 0.9
    asked = len(gateway.calls(LISTS))
    assert asked == 4

    # Open: every caller fails at once, without a gateway call, and is told why.
    for _ in range(5):
        took, code, msg = host_lists(svc)
        assert code != 200 and "gateway is not answering" in msg, msg
        assert took < TIMEOUT / 2, took
    assert len(gateway.calls(LISTS)) == asked
    svc.wait_msg("gateway not answering: calls refused for 2000 ms", level="warning")
    metrics = svc.get("/metrics").body.decode()
    assert metric_value(metrics, "vorn_gateway_requests_total", call=LISTS, result="open") == 5
    assert metric_value(metrics, "vorn_gateway_requests_total", call=LISTS, result="error") == 3

    # After the interval one trial call goes out; still no answer: open again for twice as long.
    def trial_failed():
        host_lists(svc)
        return svc.find_msgs("gateway not answering: calls refused for 4000 ms", level="warning")
    wait_for(trial_failed, timeout=10, interval=0.2, message="a trial call that times out")
    assert len(gateway.calls(LISTS)) == asked + 1, "one trial call, the others refused"

    # The gateway answers again: refused until the interval ends, then the trial closes it.
    gateway.clear_failure()
    assert "gateway is not answering" in host_lists(svc)[2]
    wait_for(lambda: host_lists(svc)[1] == 200, timeout=10, interval=0.2, message="the trial call answered")
    svc.wait_msg("gateway answering again", level="info")
    for _ in range(3):
        took, code, msg = host_lists(svc)
        assert code == 200, msg


def test_an_answering_gateway_that_fails_does_not_open_it(service, gateway):
    svc = service({"gateway": {"timeout": "%gs" % TIMEOUT, "breaker_after": 2}})
    gateway.set_failure(LISTS, "code", status=500, message="服务内部错误")
    for _ in range(4):
        assert host_lists(svc)[1:] == (400, "服务内部错误")
    # Connections dropped without an answer cost no wait: every request still reaches the gateway.
    gateway.set_failure(LISTS, "close")
    for n in range(4):
        before = len(gateway.calls(LISTS))
        took, code, msg = host_lists(svc)
        assert code != 200 and "gateway is not answering" not in msg, msg
        assert len(gateway.calls(LISTS)) > before
