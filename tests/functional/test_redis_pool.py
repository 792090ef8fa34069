"""The Redis connection pool: the readiness check and the requests share its connections, the
pool never holds more than redis_pool.max_conns of them, however many probes and requests come,
and an outage of Redis under load leaves no connection or descriptor behind, every answer comes
within a bounded time, and the service uses Redis again once it is back."""

import os
import threading
import time

import pytest

from harness import TcpRelay, wait_for
from test_agents import STATE, TOKEN_A, get, redis, set_state
from test_hardening import fd_targets, open_fds
from test_prometheus import add_host, clean_tables

BOUND = 3
KEYS = ["monitor:id-%d" % h["id"] for h in STATE["hosts"]]


def tcp_sockets_to(pid, port):
    """The process's TCP sockets (in any state but closed) whose peer is port."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    # A table read while sockets come and go may list one twice: counted by inode.
    found = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes and int(fields[2].rsplit(":", 1)[1], 16) == port:
                    found.add(fields[9])
    return len(found)


class Load:
    """Threads that send /hosts/lists (each host's operation state read from Redis) and /readyz
    without pause, recording each answer and its time, while a sampler records the service's
    connections to the Redis port."""

    def __init__(self, svc, redis_port, listers=6):
        self.svc, self.redis_port = svc, redis_port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.answers = []   # (kind, start time, seconds taken, status or error text, body)
        self.conns = []     # the service's connections to Redis, sampled
        self.threads = [threading.Thread(target=self._send, args=("lists",), daemon=True) for _ in range(listers)]
        self.threads.append(threading.Thread(target=self._send, args=("readyz",), daemon=True))
        self.threads.append(threading.Thread(target=self._sample, daemon=True))
        for t in self.threads:
            t.start()

    def _send(self, kind):
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                if kind == "lists":
                    r = get(self.svc, "/hosts/lists?paged=false", timeout=30)
                    outcome, body = r.status, r.json()
                else:
                    r = self.svc.request("GET", "/readyz", timeout=30)
                    outcome, body = r.status, r.body.decode()
            except Exception as e:  # noqa: BLE001 - a failure to answer is what is recorded
                outcome, body = "%s: %s" % (type(e).__name__, e), None
            with self.lock:
                self.answers.append((kind, began, time.monotonic() - began, outcome, body))
            if kind == "readyz":
                time.sleep(0.1)

    def _sample(self):
        while not self.stop.is_set():
            n = tcp_sockets_to(self.svc.pid, self.redis_port)
            with self.lock:
                self.conns.append(n)
            time.sleep(0.05)

    def finish_after(self, seconds):
        time.sleep(seconds)
        return self.finish()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)
        return self.answers, self.conns


@pytest.fixture
def env(fake_gateway, service):
    """Starts the service (its settings as given), with the caller's three hosts monitored and
    one of them in an operation recorded in Redis."""
    redis("DEL", "monitor_lock_key", *KEYS)
    fake_gateway.set_state(STATE)

    def start(*args, **kw):
        svc = service(*args, **kw)
        clean_tables()
        for hid, ip in ((1, "10.0.0.10"), (2, "10.0.0.9"), (3, "10.0.0.3")):
            add_host(hid, ip)
        set_state(2, "正在升级")
        return svc

    yield start
    redis("DEL", "monitor_lock_key", *KEYS)


def states(body):
    return [h["monitorAgentStatus"] for h in body["data"]]


def test_probes_and_requests_share_a_pool_that_stays_within_its_bound(env):
    # Four threads per lane: taken on demand, all of them in use in the first round already, so
    # that what they keep (their event loops, their kept connections) is there before the count.
    svc = env({"gateway": {"timeout": "5s"}, "redis_pool": {"max_conns": BOUND},
               "http_server": {"workers": 4, "remote_workers": 4}})
    port = int(os.environ["VORN_REDIS_PORT"])
    assert svc.get("/readyz").status == 200
    expected = ["", "", "正在升级"]

    # Two rounds of the same load: readiness rounds (one a second) and six callers of a route
    # that reads Redis. The second round must not leave the service with more descriptors than
    # the first did.
    settled = []
    for seconds in (5, 8):
        answers, conns = Load(svc, port).finish_after(seconds)
        assert max(conns) <= BOUND, "connections to Redis beyond the bound: %s" % sorted(set(conns))
        lists = [a for a in answers if a[0] == "lists"]
        probes = [a for a in answers if a[0] == "readyz"]
        assert len(probes) >= seconds * 3 and len(lists) >= 20, (len(probes), len(lists))
        assert {a[3] for a in probes} == {200}, {a[3] for a in probes}
        assert all(a[3] == 200 and a[4]["code"] == 200 for a in lists), [a[3:] for a in lists if a[3] != 200][:3]
        got = {tuple(sorted(states(a[4]))) for a in lists}
        assert got == {tuple(expected)}, "every listing read every state from Redis: %s" % got
        time.sleep(0.5)
        settled.append(open_fds(svc.pid))
        assert tcp_sockets_to(svc.pid, port) <= BOUND
    assert settled[1] <= settled[0] + 3, "descriptors after each round: %s" % settled
    assert not svc.find_msgs("^operation states not shown")


def test_redis_outage_under_load_leaves_nothing_behind_and_recovers(env):
    relay = TcpRelay(os.environ["VORN_REDIS_PORT"], os.environ["VORN_REDIS_HOST"])
    try:
        svc = env({"gateway": {"timeout": "5s"}, "redis_pool": {"max_conns": BOUND, "wait_timeout": "1s"},
                   "http_server": {"workers": 4, "remote_workers": 4}},
                  remote_overrides={"redis_server": {"host": "127.0.0.1:%d" % relay.port}})
        assert svc.get("/readyz").status == 200
        # The same load without an outage first, so that the threads it takes are there.
        Load(svc, relay.port).finish_after(3)
        time.sleep(0.5)
        before = open_fds(svc.pid)

        load = Load(svc, relay.port)
        time.sleep(2)
        cut_at = time.monotonic()
        relay.cut()
        time.sleep(4)
        restored_at = time.monotonic()
        relay.restore()
        time.sleep(4)
        answers, conns = load.finish()

        assert max(conns) <= BOUND, "connections to Redis beyond the bound: %s" % sorted(set(conns))
        failed = [a for a in answers if not isinstance(a[3], int)]
        assert not failed, "requests without an answer: %s" % failed[:3]
        # Every wait is bounded: a command's wait for a connection, its dial and its read, a
        # probe's second.
        slowest = max(answers, key=lambda a: a[2])
        assert slowest[2] < 10, "an answer took %.1f s: %s" % (slowest[2], slowest[3:])
        outage = [a for a in answers if cut_at + 0.5 < a[1] < restored_at and a[0] == "readyz"]
        assert outage and all(a[3] == 503 and "redis" in a[4] for a in outage), [a[3:] for a in outage][:3]
        lists = [a for a in answers if a[0] == "lists"]
        assert all(a[3] == 200 and a[4]["code"] == 200 for a in lists), "a listing without Redis still answers"

        # Back: ready again, the states read from Redis again, within the bound, and the
        # descriptors back where they were.
        wait_for(lambda: svc.get("/readyz").status == 200, 10, interval=0.2, message="ready again")
        wait_for(lambda: sorted(states(get(svc, "/hosts/lists?paged=false").json())) == ["", "", "正在升级"], 10,
                 interval=0.2, message="states read again")
        assert tcp_sockets_to(svc.pid, relay.port) <= BOUND
        try:
            wait_for(lambda: open_fds(svc.pid) <= before + 3, 10, interval=0.2)
        except AssertionError:
            pytest.fail("descriptors: %d before the outage, now:\n%s" % (before, fd_targets(svc.pid)))
    finally:
        relay.close()
