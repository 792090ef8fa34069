"""Registration in Nacos, shut-down by signal, and surviving a Nacos outage."""

import signal

import pytest

from harness import GROUP, REMOTE_DATA_ID, SERVICE_NAME, UNKNOWN_PATH, deep_merge, http_request, \
    port_is_open, to_yaml, wait_for


@pytest.mark.parametrize("name", [SERVICE_NAME, "monitor-renamed"])
def test_registers_one_persistent_instance(service, fake_nacos, name):
    svc = service(remote_overrides={"http_server": {"server_name": name}})
    instance = svc.wait_registered(service=name)
    assert fake_nacos.instances() == [instance], "exactly one instance"
    assert {k: instance[k] for k in ("service", "groupName", "clusterName", "ip", "port",
                                     "ephemeral", "metadata", "healthy", "enabled", "weight")} \
        == {"service": name, "groupName": GROUP, "clusterName": "DEFAULT",
            "ip": "127.0.0.1", "port": svc.http_port, "ephemeral": False,
            "metadata": {"version": "latest"}, "healthy": True, "enabled": True, "weight": 1.0}


def test_an_ipv6_listening_address_is_served_and_registered(service, fake_nacos):
    svc = service({"http_server": {"ip": "::1"}}, wait_http=False)
    instance = svc.wait_registered()
    assert (instance["ip"], instance["port"]) == ("::1", svc.http_port)
    assert http_request(svc.http_port, "GET", UNKNOWN_PATH, host="::1").status == 404
    assert "Listening on [::1]:%d" % svc.http_port in svc.stdout()


@pytest.mark.parametrize("sig, name", [
    (signal.SIGTERM, "terminated"),
    (signal.SIGINT, "interrupt"),
    (signal.SIGQUIT, "quit"),
])
def test_signal_deregisters_and_exits_0(service, fake_nacos, sig, name):
    svc = service()
    svc.wait_registered()
    assert svc.stop(sig) == 0
    assert "Received signal %s" % name in svc.stdout()
    assert fake_nacos.instances() == [], "deregistered before the process ended"
    removals = [c for c in fake_nacos.calls("/nacos/v1/ns/instance", "DELETE")
                if c["status"] == 200]
    assert removals and removals[-1]["params"]["serviceName"].endswith(SERVICE_NAME)
    assert not port_is_open(svc.http_port)


@pytest.mark.slow
def test_survives_nacos_outage_and_registers_again(service, fake_nacos, base_remote_doc):
    svc = service()
    svc.wait_registered()
    kept = fake_nacos.configs()
    fake_nacos.kill()

    for _ in range(3):
        assert svc.get(UNKNOWN_PATH).status == 404
    assert svc.running

    # Back with its configuration but without any instance, as after a loss
    # of the registry's runtime data.
    fake_nacos.start(preload=kept)
    assert fake_nacos.instances() == []
    instance = svc.wait_registered(timeout=35)  # re-registration runs every 30 s
    assert (instance["ip"], instance["port"], instance["ephemeral"]) == \
        ("127.0.0.1", svc.http_port, False)

    # The configuration listener is back too.
    before = svc.count_msgs("^log config hot-reload success$")
    fake_nacos.publish(REMOTE_DATA_ID, to_yaml(deep_merge(base_remote_doc, {"log": {"max_file": 7}})))
    svc.wait_msg("^log config hot-reload success$", count=before + 1)
    assert svc.get(UNKNOWN_PATH).status == 404


@pytest.mark.nacos(token_ttl=4)
def test_keeps_working_after_the_nacos_token_expires(service, fake_nacos, base_remote_doc):
    svc = service()
    svc.wait_registered()
    first_token = fake_nacos.tokens()[0]
    wait_for(lambda: fake_nacos.open_api("GET", "/v1/cs/configs", params={
        "dataId": REMOTE_DATA_ID, "group": GROUP, "accessToken": first_token}).status == 403,
        timeout=8, message="expiry of the first token")
    fake_nacos.publish(REMOTE_DATA_ID, to_yaml(deep_merge(base_remote_doc, {"log": {"max_file": 9}})))
    # Fetching the changed document needs a fresh token.
    svc.wait_msg("^log config hot-reload success$")
