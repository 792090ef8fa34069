"""The HTTP core under hostile and careless clients, overload and shut-down, from the outside:
raw sockets for what is on the wire, the process's own figures (/proc) for what it holds."""

import hashlib
import os
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

from harness import API, UNKNOWN_PATH, free_port, metric_value, port_is_open, serve_http, stop_http, wait_for
from test_alertmanager import user_header
from test_alerts import alert, insert_alerts
from test_prometheus import add_host, add_rule, clean_tables, stack  # noqa: F401  (stack is a fixture)

TARGETS = API + "/monitor/targets"
# Under the sanitizers the allocator keeps freed memory aside (its quarantine): resident memory
# says nothing there, the normal run checks it.
SANITIZED = bool(os.environ.get("VORN_SANITIZED"))


# --- raw sockets ---------------------------------------------------------------------------------

def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_closed(sock, timeout=5.0, limit=1 << 26):
    """Everything the server sends until it closes; raises on a time-out."""
    sock.settimeout(timeout)
    out = b""
    while len(out) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    return int(line.split()[1]) if line.startswith(b"HTTP/") else None


def exchange(port, data, timeout=5.0):
    """Sends raw bytes and returns all the server answers before it closes the connection."""
    s = connect(port, timeout)
    try:
        s.sendall(data)
        return read_until_closed(s, timeout)
    finally:
        s.close()


def closed_by_server(sock, within):
    """True when the server closes the connection within the given seconds."""
    sock.settimeout(within)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def proc_status(pid, key):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_targets(pid):
    """The open descriptors of pid, one per line: sockets with their TCP ports and state."""
    tcp = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in list(f)[1:]:
                    cols = line.split()
                    tcp[cols[9]] = "%d -> %d state %s" % (int(cols[1].split(":")[1], 16),
                                                          int(cols[2].split(":")[1], 16), cols[3])
        except OSError:
            pass
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            target += " " + tcp.get(target[8:-1], "")
        out.append("%s %s" % (fd, target))
    return "\n".join(out)


# --- malformed and oversized requests ------------------------------------------------------------

@pytest.fixture(scope="module")
def strict_service(tmp_path_factory, install_passwords, vorn_binary):
    """One service with small limits, shared by the read-only cases below."""
    from conftest import ServiceFactory, local_config_for, remote_doc
    from harness import FakeNacos
    root = tmp_path_factory.mktemp("strict")
    nacos = FakeNacos(root / "nacos").start()
    factory = ServiceFactory(root, nacos, vorn_binary, local_config_for(nacos, install_passwords), remote_doc())
    try:
        yield factory({"http_server": {"max_body_bytes": 4096}})
    finally:
        factory.close()
        nacos.kill()


def test_one_huge_header_is_refused_and_the_process_lives(strict_service):
    svc = strict_service
    for header in (b"X-Big: " + b"a" * 70000, b"X-" + b"n" * 70000 + b": 1"):
        answer = exchange(svc.http_port, b"GET " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n" +
                          header + b"\r\n\r\n")
        assert status_of(answer) == 431, answer[:200]
        assert svc.running, svc.dump()
    # Many fields that are fine alone, past the header limit together.
    fields = b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 1000) for i in range(40))
    answer = exchange(svc.http_port, b"GET / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n")
    assert status_of(answer) == 431
    assert svc.get(UNKNOWN_PATH).status == 404


def request_of_header_size(size):
    """A GET whose request line and header fields together are size bytes."""
    head = b"GET " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    return head + b"X-Pad: " + b"p" * (size - len(head) - len(b"X-Pad: \r\n\r\n")) + b"\r\n\r\n"


# (max_header_bytes, a header size served, a header size refused)
@pytest.mark.parametrize("limit, served, refused", [
    (None, 16 * 1024, 40 * 1024),
    (2048, 1024, 4 * 1024),
], ids=["default-32k", "configured-2k"])
def test_the_header_limit_is_the_configured_one(service, limit, served, refused):
    svc = service({"http_server": {"max_header_bytes": limit}} if limit else None)
    assert status_of(exchange(svc.http_port, request_of_header_size(served))) == 404
    answer = exchange(svc.http_port, request_of_header_size(refused))
    assert status_of(answer) == 431, answer[:200]
    assert status_of(exchange(svc.http_port, request_of_header_size(served))) == 404, "the process goes on"


@pytest.mark.parametrize("request_bytes, status", [
    (b"HELLO\r\n\r\n", 400),
    (b"\x00\x01\x02 / HTTP/1.1\r\n\r\n", 400),
    (b"GET /x HTTP/1.1 trailing\r\nHost: x\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\n\r\n", 400),  # HTTP/1.1 without Host
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + b"a" * 5000, 413),
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + b"a" * 5000 + b"\r\n0\r\n\r\n", 413),
])
def test_protocol_errors_get_their_status_and_the_connection_closes(strict_service, request_bytes, status):
    answer = exchange(strict_service.http_port, request_bytes)
    assert status_of(answer) == status, answer[:300]
    assert b"\r\nConnection: close\r\n" in answer
    assert strict_service.running


def test_a_body_within_its_limit_and_a_repeated_equal_length_are_read(strict_service):
    answer = exchange(strict_service.http_port,
                      b"POST " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                      b"Content-Length: 4\r\nConnection: close\r\n\r\nabcd")
    assert status_of(answer) == 404
    answer = exchange(strict_service.http_port,
                      b"POST " + UNKNOWN_PATH.encode() + b" HTTP/1.0\r\n\r\n")
    assert status_of(answer) == 404, "an HTTP/1.0 request needs no Host"


# --- time-outs, the connection cap and descriptors ----------------------------------------------

def test_silent_half_sent_and_idle_connections_are_closed(service):
    svc = service({"http_server": {"read_header_timeout": "1s", "idle_timeout": "2s", "read_timeout": "1s"}})
    silent = connect(svc.http_port)
    half = connect(svc.http_port)
    half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    body = connect(svc.http_port)
    body.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    kept = connect(svc.http_port)
    kept.sendall(b"GET " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    kept.settimeout(5)
    assert status_of(kept.recv(4096)) == 404
    start = time.monotonic()
    for s in (silent, half, body):
        assert closed_by_server(s, 4), "closed after its read time-out"
    assert time.monotonic() - start < 4
    # The kept connection outlives the header time-out and goes at the idle one.
    assert closed_by_server(kept, 4)
    assert time.monotonic() - start > 1.4
    # A kept connection whose next request trickles in gets the header time-out from its first byte.
    slow = connect(svc.http_port)
    slow.sendall(b"GET " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    slow.settimeout(5)
    assert status_of(slow.recv(4096)) == 404
    slow.sendall(b"GET / HT")
    t = time.monotonic()
    assert closed_by_server(slow, 4)
    assert time.monotonic() - t < 1.9
    for s in (silent, half, body, kept, slow):
        s.close()
    assert svc.get(UNKNOWN_PATH).status == 404


def test_unfinished_headers_do_not_grow_memory(service):
    svc = service({"http_server": {"read_header_timeout": "30s"}})
    rss_before = proc_status(svc.pid, "VmRSS")
    socks = []
    for _ in range(200):
        s = connect(svc.http_port)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * (1 << 20))
        except OSError:
            pass  # refused with 431 and closed while still sending
        socks.append(s)
    time.sleep(0.5)
    grown_kb = proc_status(svc.pid, "VmRSS") - rss_before
    for s in socks:
        s.close()
    assert SANITIZED or grown_kb < 40 * 1024, "resident memory grew by %d kB" % grown_kb
    assert svc.get(UNKNOWN_PATH).status == 404


def test_connection_cap_and_descriptor_limit_hold_without_spinning(service, tmp_path):
    """At the cap (or out of descriptors) the service stops accepting instead of spinning, and
    serves again as soon as connections close."""
    probe = service()
    base = open_fds(probe.pid)
    probe.stop()
    # A hard descriptor limit a few above what the service holds idle: it runs out of
    # descriptors before the (then small) connection cap.
    limit = base + 8
    env = None
    if SANITIZED and os.environ.get("UBSAN_OPTIONS"):
        # UBSan checks that a vtable is readable by writing it into a pipe; with no descriptor
        # left the pipe fails and every not-yet-seen dynamic type reads as an invalid vptr. That
        # check is off for this one run, which exhausts descriptors on purpose.
        supp = tmp_path / "out-of-descriptors.supp"
        supp.write_text("vptr_check:*\n")
        env = {"UBSAN_OPTIONS": os.environ["UBSAN_OPTIONS"] + ":suppressions=%s" % supp}
    svc = service({"http_server": {"idle_timeout": "60s", "read_header_timeout": "60s"}},
                  wrapper=["prlimit", "--nofile=%d:%d" % (limit, limit)], env=env)
    held = []
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", svc.http_port), timeout=2)
        held.append(s)
    time.sleep(0.5)
    before = cpu_seconds(svc.pid)
    time.sleep(2)
    used = cpu_seconds(svc.pid) - before
    assert used < 0.5, "the service used %.2f s of CPU in 2 s while at its limit" % used
    late = held[-1]
    late.sendall(b"GET " + UNKNOWN_PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    late.settimeout(1)
    with pytest.raises(socket.timeout):
        late.recv(4096)  # not accepted yet
    for s in held[:-1]:
        s.close()
    late.settimeout(5)
    assert status_of(late.recv(4096)) == 404, "served once others closed"
    late.close()
    assert svc.get(UNKNOWN_PATH).status == 404
    assert svc.running


def test_commands_do_not_inherit_the_service_descriptors(stack):
    """Prometheus, restarted by the service, must not hold the service's listening socket: after
    the service stops, its port is free and a new instance can listen on it."""
    svc = stack.start_service()
    assert svc.get(API + "/alert/update").json()["code"] == 200
    prom_pid = int((stack.dir / "pid").read_text())

    def links(pid):
        out = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                out.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except FileNotFoundError:
                pass  # closed meanwhile
        return out

    inherited = links(prom_pid)
    service_sockets = links(svc.pid)
    shared = [f for f in inherited if f.startswith("socket:") and f in service_sockets]
    assert not shared, "Prometheus holds sockets of the service: %s" % shared
    assert svc.stop() == 0
    assert not port_is_open(svc.http_port)
    again = stack.start_service()
    assert again.get(UNKNOWN_PATH).status == 404


# --- the rebuild notice under load, command time limits, the worker queue -------------------------

def test_concurrent_rebuild_notices_share_rebuilds_and_leave_workers_free(stack):
    svc = stack.start_service()
    (stack.dir / "start-delay").write_text("1")
    starts = stack.dir / "starts"
    starts.write_text("")
    results = []

    def notice():
        results.append(svc.request("GET", API + "/alert/update", timeout=30).json())

    threads = [threading.Thread(target=notice) for _ in range(24)]
    for t in threads:
        t.start()
    svc.wait_in_flight(24)
    t0 = time.monotonic()
    assert svc.get(TARGETS).status == 200
    assert time.monotonic() - t0 < 1.0, "the target list waited for the rebuilds"
    for t in threads:
        t.join(30)
    (stack.dir / "start-delay").unlink()
    assert len(results) == 24 and all(r == {"code": 200, "data": None, "msg": "成功更新告警配置"} for r in results)
    restarts = len(starts.read_text().split())
    assert 1 <= restarts <= 3, "%d restarts for 24 notices" % restarts


def test_a_notice_during_a_rebuild_gets_a_rebuild_that_started_after_it(stack):
    svc = stack.start_service()
    add_host(1, "10.0.0.1")
    (stack.dir / "start-delay").write_text("1.5")
    first = threading.Thread(target=lambda: svc.request("GET", API + "/alert/update", timeout=30))
    first.start()
    time.sleep(0.5)  # the first rebuild has read the rules and waits on the restart
    add_rule("late", "cpu使用率", "80", "60", "LATE", [(1, "10.0.0.1")])
    assert svc.request("GET", API + "/alert/update", timeout=30).json()["code"] == 200
    first.join(30)
    (stack.dir / "start-delay").unlink()
    assert "LATE" in stack.rules_file.read_text(encoding="utf-8")
    clean_tables()


def test_a_command_past_its_time_limit_fails_the_rebuild(stack):
    svc = stack.start_service(config_extra={"monitor_server": {"command_timeout": "3s"}})
    add_host(1, "10.0.0.1")
    add_rule("first", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    first = svc.get(API + "/alert/update").json()
    assert first["code"] == 200, first
    before = stack.rules_file.read_bytes()
    add_rule("second", "cpu使用率", "70", "60", "L2", [(1, "10.0.0.1")])
    (stack.dir / "start-delay").write_text("20")
    t = time.monotonic()
    body = svc.request("GET", API + "/alert/update", timeout=30).json()
    assert time.monotonic() - t < 12, "the restart was given up at its time limit"
    (stack.dir / "start-delay").unlink()
    assert body["code"] == 400
    assert "timed out after 3s" in body["msg"] and "systemctl" in body["msg"], body
    assert stack.rules_file.read_bytes() == before, "the previous file is restored"
    stack.ctl("start")
    clean_tables()


def test_full_worker_queue_answers_503_at_once(service, fake_gateway):
    token = "tok-queue-8c2d41"
    fake_gateway.set_state({"hosts": [], "tokens": {token: {"hosts": []}}})
    svc = service({"http_server": {"remote_workers": 1, "max_queued_requests": 2}, "gateway": {"timeout": "20s"}})
    fake_gateway.set_failure("*", "hang")
    lists = "%s/hosts/lists" % API
    answers = []

    def get_list():
        t = time.monotonic()
        r = svc.request("GET", lists, headers={"authToken": token}, timeout=30)
        answers.append((r.status, time.monotonic() - t))

    first = threading.Thread(target=get_list)
    first.start()
    # The only thread for gateway calls waits on the gateway.
    wait_for(lambda: any(c.get("status") is None for c in fake_gateway.calls()), 10, message="a held gateway call")
    threads = [threading.Thread(target=get_list) for _ in range(6)]
    for t in threads:
        t.start()
    wait_for(lambda: len(answers) >= 4, 10, message="the refusals")
    fake_gateway.clear_failure()
    for t in threads + [first]:
        t.join(30)
    refused = [a for a in answers if a[0] == 503]
    served = [a for a in answers if a[0] == 200]
    assert len(refused) == 4 and len(served) == 3, answers
    assert all(d < 0.5 for _, d in refused), "503 comes at once"
    assert svc.get(TARGETS).status == 200
    # Each answer counted once under its route, the refusals with theirs.
    text = svc.get("/metrics").body.decode()
    assert [metric_value(text, "vorn_http_requests_total", route=lists, method="GET", code=code)
            for code in ("503", "200")] == [4, 3], text


# --- exit status and shut-down ------------------------------------------------------------------

def test_failed_listen_exits_1(service):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        svc = service({"http_server": {"port": str(blocker.getsockname()[1])}}, wait_http=False)
        assert svc.wait_exit(timeout=30) == 1
        assert svc.find_msgs("(?i)address already in use", level="error"), svc.dump()
    finally:
        blocker.close()


def test_failed_registration_exits_1(service, fake_nacos):
    fake_nacos.refuse("POST", "/v1/ns/instance", 500, "server is busy")
    svc = service(wait_http=False)
    assert svc.wait_exit(timeout=30) == 1, svc.dump()
    assert len(fake_nacos.calls("/nacos/v1/ns/instance", "POST")) == 3, "three attempts"


def test_sigterm_lets_requests_in_flight_finish(stack):
    svc = stack.start_service(config_extra={"http_server": {"shutdown_timeout": "10s"}})
    (stack.dir / "start-delay").write_text("2")
    got = []
    t = threading.Thread(target=lambda: got.append(svc.request("GET", API + "/alert/update", timeout=30)))
    t.start()
    svc.wait_in_flight(1)
    idle = connect(svc.http_port)
    svc.proc.send_signal(signal.SIGTERM)
    assert closed_by_server(idle, 3), "an idle connection is closed at once"
    wait_for(lambda: not port_is_open(svc.http_port), 3, message="listener closed")
    t.join(30)
    (stack.dir / "start-delay").unlink()
    assert got and got[0].status == 200 and got[0].json()["code"] == 200, got
    assert got[0].header("Connection") == "close"
    assert svc.wait_exit(10) == 0


def test_sigterm_waits_no_longer_than_its_bound(stack):
    svc = stack.start_service(config_extra={"http_server": {"shutdown_timeout": "1s"}})
    starts = stack.dir / "starts"
    starts.write_text("")
    (stack.dir / "start-delay").write_text("4")
    def notice():
        try:
            svc.request("GET", API + "/alert/update", timeout=30)
        except OSError:
            pass  # the process ended before answering: that is the point

    t = threading.Thread(target=notice, daemon=True)
    t.start()
    time.sleep(0.5)
    start = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit(10) == 0
    assert time.monotonic() - start < 3
    # The restart the service left behind ends by itself; the fixture then stops Prometheus.
    wait_for(lambda: starts.read_text().strip(), 10, message="the orphaned restart")
    (stack.dir / "start-delay").unlink()


def test_sigterm_waits_for_a_hanging_alertmanager_no_longer_than_its_bound(service):
    """A confirmation's call to Alertmanager is under way when the signal comes: the stop does
    not wait for its time-out beyond shutdown_timeout."""
    hanging = socket.socket()
    hanging.bind(("127.0.0.1", 0))
    hanging.listen(8)
    accepted = []

    def take():
        while True:
            try:
                accepted.append(hanging.accept()[0])  # held, never answered
            except OSError:
                return

    threading.Thread(target=take, daemon=True).start()
    try:
        svc = service({"http_server": {"shutdown_timeout": "1s"},
                       "alertmanager": {"url": "http://127.0.0.1:%d" % hanging.getsockname()[1]}})
        clean_tables()
        insert_alerts([alert(1, "cpu", "10.0.0.1", "2024-03-01 10:00:00")])
        answer = svc.request("POST", API + "/alert/updateState", body={"ids": [1], "state": "已确认"},
                             headers=user_header("bob"))
        assert answer.json()["msg"] == "已更新处理状态", answer.body
        wait_for(lambda: accepted, 10, message="the call to Alertmanager")
        start = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit(10) == 0
        assert time.monotonic() - start < 3
    finally:
        hanging.close()
        for c in accepted:
            c.close()


# --- the proxy with large answers and slow clients --------------------------------------------

class BigUpstream:
    """Answers the alert pull with an empty list and every query with a large body, with a
    length or chunked."""

    def __init__(self, size):
        self.body = (b'{"status":"success","data":"' + b"x" * size + b'"}')
        self.digest = hashlib.sha256(self.body).hexdigest()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    self.answer()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the service gave the exchange up

            def answer(self):
                if self.path.startswith("/api/v1/alerts"):
                    body = b'{"status":"success","data":{"alerts":[]}}'
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if "chunked" in self.path:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    step = 1 << 16
                    for i in range(0, len(outer.body), step):
                        piece = outer.body[i:i + step]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(outer.body)))
                    self.end_headers()
                    self.wfile.write(outer.body)

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def close(self):
        stop_http(self.server)


@pytest.fixture
def big_upstream():
    up = BigUpstream(9 * 1024 * 1024)
    yield up
    up.close()


def test_proxy_streams_answers_above_8_mib(service, big_upstream):
    svc = service({"monitor_server": {"port": str(big_upstream.port)}})
    for query in ("query=length", "query=chunked"):
        r = svc.request("GET", API + "/monitor/query?" + query, timeout=30)
        assert r.status == 200
        assert hashlib.sha256(r.body).hexdigest() == big_upstream.digest, len(r.body)
    # HTTP/1.0 clients get the answer delimited by the end of the connection.
    answer = exchange(svc.http_port, b"GET " + API.encode() + b"/monitor/query?query=chunked HTTP/1.0\r\n\r\n",
                      timeout=30)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert status_of(head) == 200 and hashlib.sha256(body).hexdigest() == big_upstream.digest


def test_proxy_memory_stays_bounded_for_clients_that_do_not_read(service, big_upstream):
    svc = service({"monitor_server": {"port": str(big_upstream.port)}, "http_server": {"write_timeout": "3s"}})
    rss_before = proc_status(svc.pid, "VmRSS")
    fds_before = open_fds(svc.pid)
    socks = []
    for _ in range(30):
        s = connect(svc.http_port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET " + API.encode() + b"/monitor/query?query=chunked HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n")
        socks.append(s)
    time.sleep(1.5)
    grown_kb = proc_status(svc.pid, "VmRSS") - rss_before
    assert SANITIZED or grown_kb < 60 * 1024, "resident memory grew by %d kB for 30 clients that do not read" % grown_kb
    assert open_fds(svc.pid) >= fds_before + 30
    # Clients that stopped reading are dropped at the write time-out, with their upstream
    # connections. A client only stalls a write once the service's send buffer for it (some
    # megabytes on loopback) is full, which a busy machine takes a while to reach: the wait is
    # generous, as without the time-out they would be held for ever.
    try:
        wait_for(lambda: open_fds(svc.pid) <= fds_before + 2, 30, message="connections of stalled clients closed")
    except AssertionError:
        raise AssertionError("%d descriptors open after the write time-out, %d before the clients came\n%s"
                             % (open_fds(svc.pid), fds_before, fd_targets(svc.pid)))
    for s in socks:
        s.close()
    assert svc.request("GET", API + "/monitor/query?query=length", timeout=30).status == 200
