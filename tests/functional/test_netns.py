"""The address of an instance on a host without a physical network interface.

Runs only inside scripts/netns-run.sh, which gives the tests a network
namespace with nothing but loopback."""

import os
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("VORN_IN_NETNS"),
                                reason="needs scripts/netns-run.sh (loopback-only namespace)")


def physical_interfaces():
    return [p.name for p in Path("/sys/class/net").iterdir()
            if "/devices/virtual/" not in os.path.realpath(p)]


def test_without_interfaces_registers_on_localhost(service, fake_nacos):
    assert physical_interfaces() == [], "this namespace must have no physical interface"
    svc = service({"http_server": {"ip": None}})
    instance = svc.wait_registered()
    assert (instance["ip"], instance["port"]) == ("127.0.0.1", svc.http_port)
    failure = svc.wait_msg("^获取本机ip失败:", level="error")
    assert len(failure) == 1
    svc.wait_msg("^http server init, listening on localhost:%d$" % svc.http_port, level="debug")
    assert "ip" not in svc.local_config["http_server"]
