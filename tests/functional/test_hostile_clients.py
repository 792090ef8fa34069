"""Hostile WebSocket clients of the web terminal: a flood of frames, an oversized message, a
message in many fragments, a client that never reads. The service answers with the standard
close codes, keeps its memory bounded and goes on serving everyone else."""

import os
import socket
import threading
import time
from pathlib import Path

from harness import OP_CONTINUATION, OP_TEXT, UNKNOWN_PATH
from test_webterminal import b64, encode, login, open_terminal, session_processes, url, wait_gone

SANITIZED = bool(os.environ.get("VORN_SANITIZED"))


def rss_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise KeyError("VmRSS")


class Prober:
    """Asks the service for a 404 every 100 ms from another connection and records the worst
    answer time, while something hostile goes on."""

    def __init__(self, svc):
        self.svc = svc
        self.worst = 0.0
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                status = self.svc.get(UNKNOWN_PATH).status
                if status != 404:
                    self.failures.append(status)
            except OSError as e:
                self.failures.append(repr(e))
            self.worst = max(self.worst, time.monotonic() - start)
            time.sleep(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)
        assert not self.failures, self.failures
        assert self.worst < 2.0, "another client waited %.2f s" % self.worst


def test_frame_flood_is_taken_without_stalling_others(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    assert term.query("echo ready") == "ready"
    with Prober(shared_service):
        # Twenty thousand small frames as fast as the socket takes them: messages of a type the
        # terminal ignores, then one that counts.
        payload = b"9" + b"x" * 16
        for _ in range(20000):
            term.ws.send_frame(OP_TEXT, payload)
        assert term.query("echo still-here", timeout=30) == "still-here"
    term.ws.close()


def test_oversized_message_closes_with_1009_and_others_go_on(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    assert term.query("echo ready") == "ready"
    procs = session_processes(term)
    with Prober(shared_service):
        try:
            term.ws.send_frame(OP_TEXT, b"1" + b"A" * (2 << 20))
        except OSError:
            pass  # closed while the frame was still going out
        assert term.until_closed(timeout=15) == 1009, "message too big"
    wait_gone(procs)


def test_message_in_many_fragments_is_put_together(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    assert term.query("echo ready") == "ready"
    text = "1" + b64("echo frag-$((6*7))\r")
    pieces = [text[i:i + 3] for i in range(0, len(text), 3)]
    term.ws.send_frame(OP_TEXT, pieces[0].encode(), fin=False)
    for piece in pieces[1:-1]:
        term.ws.send_frame(OP_CONTINUATION, piece.encode(), fin=False)
    term.ws.send_frame(OP_CONTINUATION, pieces[-1].encode(), fin=True)
    term.expect(rb"frag-42")
    # Fragments that add up past the limit end the connection like one oversized frame.
    chunk = b"A" * (256 << 10)
    try:
        term.ws.send_frame(OP_TEXT, b"1" + chunk, fin=False)
        for _ in range(6):
            term.ws.send_frame(OP_CONTINUATION, chunk, fin=False)
    except OSError:
        pass
    assert term.until_closed(timeout=15) == 1009


def test_client_that_never_reads_holds_back_the_output_not_the_memory(service, ssh):
    svc = service()
    term = open_terminal(svc, encode(login(ssh)))
    assert term.query("echo ready") == "ready"
    procs = session_processes(term)
    term.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    before = rss_kb(svc.pid)
    with Prober(svc):
        term.type("yes 0123456789012345678901234567890123456789\r")  # output without end, never read
        time.sleep(4)
        grown = rss_kb(svc.pid) - before
    assert SANITIZED or grown < 16 * 1024, "resident memory grew by %d kB" % grown
    # The client goes away: the session ends with it.
    term.ws.abort()
    wait_gone(procs, timeout=15)
    assert svc.get(UNKNOWN_PATH).status == 404
