"""Driver of bench/capacity.sh: polls the cheap routes while slow work runs, per phase."""

import json
import sys
import threading
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor

API = "/api/vorn-plugin-monitor"
POLL_PERIOD = 0.05


def request(port, method, path, body=None, headers=None, timeout=120):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method, data=body,
                                 headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


class Poller:
    """Times GET of the cheap routes every POLL_PERIOD until stopped."""

    def __init__(self, port):
        self.port = port
        self.times = {"/monitor/targets": [], "/alert/metrics": []}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            for path, times in self.times.items():
                t0 = time.monotonic()
                status, _ = request(self.port, "GET", API + path, timeout=30)
                assert status == 200, (path, status)
                times.append(time.monotonic() - t0)
            self.stop.wait(POLL_PERIOD)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def summary(times):
    s = sorted(times)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))] * 1000
    return "n=%d p50=%.1fms p99=%.1fms max=%.1fms" % (len(s), pick(0.5), pick(0.99), s[-1] * 1000)


def rule_adds(env, count=20):
    port = env["svc"]["port"]
    user = urllib.parse.quote(json.dumps({"userId": 1, "userName": "alice", "departmentId": 1,
                                          "departmentName": "ops"}))
    headers = {"Content-Type": "application/json", "authToken": env["gateway"]["token"],
               "currentIp": "10.9.9.9:8443", "user": user}

    def add(i):
        body = {"alertName": "capacity-%d-%d" % (i, time.time_ns()), "desc": "", "metrics": "cpu使用率",
                "threshold": str(50 + i), "duration": "60", "severity": "紧急",
                "alertTargets": [{"ip": "10.9.0.%d" % (i + 1), "hostId": i + 1}]}
        _, answer = request(port, "POST", API + "/alert/add", json.dumps(body).encode(), headers, timeout=600)
        return json.loads(answer)

    with ThreadPoolExecutor(count) as pool:
        answers = list(pool.map(add, range(count)))
    bad = [a for a in answers if a.get("code") != 200]
    assert not bad, bad


def hanging_gateway(env, count=40):
    port, gw = env["svc"]["port"], env["gateway"]["port"]
    request(gw, "POST", "/_test/failure", json.dumps({"path": "*", "mode": "hang"}).encode(),
            {"Content-Type": "application/json"})
    try:
        with ThreadPoolExecutor(count) as pool:
            list(pool.map(lambda _: request(port, "GET", API + "/hosts/lists",
                                            headers={"authToken": env["gateway"]["token"]}), range(count)))
    finally:
        request(gw, "POST", "/_test/failure/clear", b"{}", {"Content-Type": "application/json"})


def main():
    env = json.load(open(sys.argv[1]))
    port = env["svc"]["port"]
    failed = False
    for name, work in (("20 rule additions at once", rule_adds), ("gateway hanging, 40 host listings", hanging_gateway)):
        started = time.monotonic()
        with Poller(port) as poller:
            work(env)
        took = time.monotonic() - started
        print("%s (%.1f s):" % (name, took))
        for path, times in poller.times.items():
            print("  %-18s %s" % (path, summary(times)))
        if max(poller.times["/monitor/targets"]) >= 1.0:
            failed = True
            print("  /monitor/targets took 1 s or more")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
