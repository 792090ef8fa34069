"""The WebSocket client of the harness, against a small echo server written here.

The server is a second, independent reading of the protocol: it unmasks client frames (and
refuses unmasked ones with close code 1002), echoes each message whole, answers pings, and
has paths that exercise the client's harder cases."""

import base64
import hashlib
import socket
import threading
import time

import pytest

from harness import (CLOSE_ABNORMAL, OP_BINARY, OP_TEXT, WsMessage, WsProtocolError, WsTimeout,
                     wait_for, ws_connect)

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def server_frame(opcode, payload, fin=True):
    """An unmasked frame, as a server sends it."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


class EchoServer:
    """Serves WebSocket connections on a free port; events records what clients did."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.events = []
        self.requests = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.stopped = True
        self.listener.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read_frame(self, conn):
        b0, b1 = self._exact(conn, 2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._exact(conn, 2), "big")
        elif n == 127:
            n = int.from_bytes(self._exact(conn, 8), "big")
        key = self._exact(conn, 4) if b1 & 0x80 else None
        payload = self._exact(conn, n)
        if key:
            payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload, key is not None

    def _serve(self, conn):
        with conn:
            try:
                self._session(conn)
            except (EOFError, OSError):
                pass

    def _session(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.requests.append((path, headers))
        if path == "/refuse":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nX-Why: origin\r\n"
                         b"Content-Length: 9\r\n\r\nforbidden")
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID).digest())
        if path == "/bad-accept":
            accept = base64.b64encode(b"x" * 20)
        upgrade = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        if path == "/greet":  # a message in the same write as the upgrade
            conn.sendall(upgrade + server_frame(OP_TEXT, b"hello"))
        else:
            conn.sendall(upgrade)
        if path == "/drop":
            return
        if path == "/bye":
            conn.sendall(server_frame(0x8, (1001).to_bytes(2, "big") + b"going away"))
            while True:
                _, opcode, payload, _ = self._read_frame(conn)
                if opcode == 0x8:
                    self.events.append(("client-close", payload))
                    return
        if path == "/pieces":  # a message in three frames with a ping between them
            conn.sendall(server_frame(OP_TEXT, b"frag", fin=False) + server_frame(0x9, b"p1")
                         + server_frame(0x0, b"men", fin=False) + server_frame(0x0, b"ted"))
        if path == "/slow":  # a frame whose rest comes late
            frame = server_frame(OP_BINARY, bytes(range(256)) + bytes(44))
            conn.sendall(frame[:3])
            time.sleep(0.6)
            conn.sendall(frame[3:])
        self._echo(conn)

    def _echo(self, conn):
        message, kind = b"", None
        while True:
            fin, opcode, payload, masked = self._read_frame(conn)
            if not masked:
                self.events.append(("unmasked", opcode))
                conn.sendall(server_frame(0x8, (1002).to_bytes(2, "big")))
                return
            if opcode == 0x8:
                self.events.append(("close", payload))
                conn.sendall(server_frame(0x8, payload[:2]))
                return
            if opcode == 0x9:
                conn.sendall(server_frame(0xA, payload))
            elif opcode == 0xA:
                conn.sendall(server_frame(OP_TEXT, b"pong:" + payload))
            else:
                if opcode != 0x0:
                    kind = opcode
                message += payload
                if fin:
                    conn.sendall(server_frame(kind, message))
                    message = b""


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.stop()


@pytest.mark.parametrize("kind, data", [
    ("text", "hello, 世界 ✓"),
    ("text", ""),
    ("binary", b""),
    ("binary", bytes(range(125))),
    ("binary", bytes(range(256)) * 256),       # 65536: 64-bit length
    ("binary", b"\xff" * 126),                 # 16-bit length
    ("text", "x" * 65535),
], ids=["text", "empty-text", "empty-binary", "125", "65536", "126", "65535"])
def test_messages_echo_back_whole(echo, kind, data):
    with ws_connect(echo.url("/echo")) as ws:
        assert ws.status == 101 and ws.open
        if kind == "text":
            ws.send_text(data)
        else:
            ws.send_binary(data)
        assert ws.recv(5) == WsMessage(kind, data)
    assert not [e for e in echo.events if e[0] == "unmasked"]


def test_unmasked_client_frame_is_refused_by_the_server(echo):
    # The echo server checks masking, so the round trips above prove the client masks.
    with ws_connect(echo.url("/echo")) as ws:
        ws.send_frame(OP_TEXT, b"plain", mask=False)
        assert ws.recv(5).kind == "close"
        assert ws.close_code == 1002


def test_request_headers(echo):
    ws = ws_connect(echo.url("/echo?msg=a%2Bb"), headers={"Origin": "http://app.example",
                                                          "Host": "other.example:81"})
    ws.close()
    path, headers = echo.requests[-1]
    assert path == "/echo?msg=a%2Bb"
    assert headers["origin"] == "http://app.example"
    assert headers["host"] == "other.example:81"
    assert headers["upgrade"] == "websocket" and headers["sec-websocket-version"] == "13"
    ws_connect(echo.url("/echo")).close()
    assert "origin" not in echo.requests[-1][1]


def test_fragments_both_ways_and_ping_during_a_message(echo):
    with ws_connect(echo.url("/pieces")) as ws:
        assert ws.recv(5) == WsMessage("text", "fragmented")
        assert ws.pings == [b"p1"]
        assert ws.recv(5) == WsMessage("text", "pong:p1"), "the ping was answered with its payload"
        ws.send_fragments(OP_BINARY, [b"ab", b"", b"cd"])
        assert ws.recv(5) == WsMessage("binary", b"abcd")


def test_ping_is_answered_by_the_server(echo):
    with ws_connect(echo.url("/echo")) as ws:
        ws.send_text("before")
        ws.ping(b"x1")
        assert ws.wait_pong(b"x1", 5) == [WsMessage("text", "before")]


def test_message_in_the_same_packet_as_the_upgrade(echo):
    with ws_connect(echo.url("/greet")) as ws:
        assert ws.recv(5) == WsMessage("text", "hello")


def test_refused_upgrade_gives_the_http_answer(echo):
    ws = ws_connect(echo.url("/refuse"))
    assert (ws.status, ws.reason, ws.open) == (403, "Forbidden", False)
    assert ws.headers["x-why"] == "origin"
    assert ws.body == b"forbidden"


def test_wrong_accept_key_is_a_protocol_error(echo):
    with pytest.raises(WsProtocolError, match="Accept"):
        ws_connect(echo.url("/bad-accept"))


def test_time_out_keeps_what_arrived(echo):
    with ws_connect(echo.url("/slow")) as ws:
        started = time.monotonic()
        with pytest.raises(WsTimeout):
            ws.recv(0.2)
        assert time.monotonic() - started < 0.5
        assert ws.recv(5) == WsMessage("binary", bytes(range(256)) + bytes(44))


def test_closing_handshake_started_by_the_client(echo):
    ws = ws_connect(echo.url("/echo"))
    assert ws.close(4000, "done") == (4000, "")
    wait_for(lambda: ("close", (4000).to_bytes(2, "big") + b"done") in echo.events, 5)
    assert not ws.open


def test_close_from_the_server_is_answered(echo):
    ws = ws_connect(echo.url("/bye"))
    ws.send_text("unread")
    assert ws.messages_until_closed(5) == []
    assert (ws.close_code, ws.close_reason) == (1001, "going away")
    wait_for(lambda: ("client-close", (1001).to_bytes(2, "big")) in echo.events, 5)
    assert ws.recv(1).kind == "close", "stays closed"


def test_connection_dropped_without_close_frame(echo):
    ws = ws_connect(echo.url("/drop"))
    assert ws.recv(5) == WsMessage("close", (CLOSE_ABNORMAL, ""))
