"""Memory a large request takes is given back once it is done: the resident set returns near
where it was before the request."""

import pytest

from harness import API, wait_for
from test_hardening import SANITIZED, proc_status

MILLION_IDS = {"ids": list(range(1, 1_000_001)), "state": "none"}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator holds freed memory in its quarantine")
def test_a_large_request_gives_its_memory_back(service):
    svc = service()
    # A small request of the same route first, so that what any request of it sets up (a
    # worker thread, the route's first use) is in the figure before.
    small = svc.request("POST", API + "/alert/updateState", body={"ids": [1], "state": "none"})
    assert small.json()["msg"] == "已更新处理状态"
    before = proc_status(svc.pid, "VmRSS")
    for round in range(2):
        # A million ids (7.9 MB of JSON) in a state no id moves to: the handling reads them all,
        # and the answer is the usual one.
        r = svc.request("POST", API + "/alert/updateState", body=MILLION_IDS, timeout=60)
        assert (r.status, r.json()["msg"]) == (200, "已更新处理状态")
        # The reading alone takes tens of megabytes at its height; kept, 6 MB stayed for good.
        # Generous: what is left may be a few hundred kB of the allocator's own.
        try:
            wait_for(lambda: proc_status(svc.pid, "VmRSS") <= before + 3 * 1024, 10, interval=0.2)
        except AssertionError:
            raise AssertionError("round %d: VmRSS %d kB before, %d kB after the request" %
                                 (round, before, proc_status(svc.pid, "VmRSS")))
    assert svc.get("/healthz").status == 200
