"""The web terminal: an SSH shell carried over a WebSocket.

The peer is the OpenSSH server that scripts/stack.sh starts (VORN_SSH_*): a real login of a
throwaway user with a password, a real pseudo-terminal and bash. Browser to service:
"1" + base64(input bytes), "2" + base64(JSON {"Columns", "Rows"}); service to browser:
binary messages with the raw shell output, and before the shell runs, one text message
with the reason the session could not start.
"""

import base64
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
from urllib.parse import quote

import pytest

from harness import (API, LATENCY, OP_TEXT, WsMessage, WsTimeout, parse_log_line, secret_text,
                     unquote_value, wait_for, ws_connect)

ROUTE = API + "/webterminal"
EMPTY_FIELD = "IP地址或密码不能为空"
UPGRADE_FAILED = r"^获取websocket连接失败:"
DROP = object()  # leaves a key out of the login document


def b64(data):
    return base64.b64encode(data.encode("utf-8") if isinstance(data, str) else data).decode("ascii")


def login(ssh, **changes):
    """The login document for the stack's user; a change to DROP leaves the key out."""
    doc = {"username": ssh.user, "password": ssh.password, "ipaddress": "127.0.0.1", "port": ssh.port}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not DROP}


def encode(doc):
    return b64(json.dumps(doc))


def url(svc, msg):
    return "ws://127.0.0.1:%d%s%s" % (svc.http_port, ROUTE, "" if msg is None else "?msg=" + quote(msg, safe=""))


class Terminal:
    """One open terminal: types input, resizes, and reads the shell's output."""

    def __init__(self, ws):
        self.ws = ws
        self.output = bytearray()
        self.queries = 0
        self.typed = 0  # input bytes sent to the shell

    def type(self, text):
        data = text.encode("utf-8")
        self.ws.send_text("1" + b64(data))
        self.typed += len(data)

    def resize(self, doc):
        self.ws.send_text("2" + b64(json.dumps(doc)))

    def expect(self, pattern, timeout=15.0):
        """Reads output until the bytes regex pattern matches it; returns the match. Only
        binary messages may arrive while the shell runs."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.output)
            if m:
                return m
            try:
                msg = self.ws.recv(max(0.0, deadline - time.monotonic()))
            except WsTimeout:
                raise AssertionError("no %r within %.0fs; output so far: %r"
                                     % (pattern, timeout, bytes(self.output[-800:])))
            if msg.kind == "binary":
                self.output += msg.data
            elif msg.kind == "text":
                raise AssertionError("text message while the shell runs: %r (output: %r)"
                                     % (msg.data, bytes(self.output[-400:])))
            else:
                raise AssertionError("closed %r before %r; output: %r"
                                     % (msg.data, pattern, bytes(self.output[-800:])))

    def query(self, command, timeout=15.0):
        """Runs command in the shell and returns its one line of output. The typed line comes
        back too (echo), so the answer is framed by a tag that only the command's output can
        complete: the echoed line has "$(" inside the brackets."""
        self.queries += 1
        tag = b"Q%d" % self.queries
        self.type('echo "%s[$(%s)]"\r' % (tag.decode(), command))
        found = self.expect(re.escape(tag) + rb"\[([^\]$\r\n\x1b\x08]*)\]", timeout)
        return found.group(1).decode("utf-8", "replace")

    def until_closed(self, timeout=10.0):
        """Waits for the service to close the socket; the output that came before must be
        binary messages only."""
        messages = self.ws.messages_until_closed(timeout)
        texts = [m.data for m in messages if m.kind != "binary"]
        assert not texts, "text messages after the shell started: %r" % texts
        for m in messages:
            self.output += m.data
        return self.ws.close_code


def open_terminal(svc, msg, headers=None):
    ws = ws_connect(url(svc, msg), headers=headers)
    assert ws.status == 101, "upgrade refused: %d %r" % (ws.status, ws.body)
    return Terminal(ws)


def one_text_then_closed(svc, msg, headers=None, timeout=15.0):
    """Opens the route with msg and returns the only message that came before the close,
    which must be a text message."""
    ws = ws_connect(url(svc, msg), headers=headers)
    assert ws.status == 101, "upgrade refused: %d %r" % (ws.status, ws.body)
    with ws:
        messages = ws.messages_until_closed(timeout)
    assert [m.kind for m in messages] == ["text"], messages
    assert messages[0].data, "empty error text"
    return messages[0].data


def proc_identity(pid):
    """(parent pid, start time) of a process, None once it is gone; a zombie counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if fields[0] in "ZX" else (fields[1], fields[19])  # ppid, start time


def session_processes(term):
    """The shell, the sshd process of the user's session and its privileged monitor, with
    their start times (so that a reused pid is not taken for the old process)."""
    shell, session = (int(p) for p in term.query("echo $$ $PPID").split())
    monitor = int(proc_identity(session)[0])
    procs = {pid: proc_identity(pid) for pid in (shell, session, monitor)}
    assert all(procs.values()), procs
    return procs


def wait_gone(procs, timeout=5.0):
    def gone():
        return all(proc_identity(pid) != ident for pid, ident in procs.items())
    wait_for(gone, timeout, message="the SSH session's processes %s to end" % sorted(procs))


# --- a session -----------------------------------------------------------------


@pytest.mark.parametrize("keys", ["lower", "mixed"])
def test_typed_command_runs_and_its_output_comes_back(shared_service, ssh, keys):
    doc = login(ssh)
    if keys == "mixed":
        doc = {"UserName": doc["username"], "PASSWORD": doc["password"],
               "IpAddress": doc["ipaddress"], "Port": doc["port"]}
    term = open_terminal(shared_service, encode(doc))
    with term.ws:
        term.type("echo hello-$((6*7))-there\r")
        term.expect(rb"hello-42-there")
        assert term.query("id -un") == ssh.user


def test_pseudo_terminal_starts_at_150_rows_30_columns_xterm_with_echo(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    with term.ws:
        assert term.query("stty size") == "150 30"
        assert term.query("echo $TERM") == "xterm"
        assert term.query("tty >/dev/null && echo tty") == "tty"
        # "echo" as a word of the mode list: on (a "-echo" would be off).
        assert term.query("stty -a | tr ' ;' '\\n\\n' | grep -cx echo") == "1"


def test_bytes_pass_unchanged_both_ways(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    with term.ws:
        # Output that is not UTF-8 arrives as the very bytes the program wrote.
        term.type("printf '<\\101\\377\\376\\102>\\n'\r")
        term.expect(rb"<A\xff\xfeB>")
        # Input bytes reach the program as sent.
        term.type("echo go-$((2+3)); head -c 4 | od -An -tx1\r")
        term.expect(rb"go-5")
        term.ws.send_text("1" + b64(b"\xc3\xa9\xff\n"))
        term.expect(rb"c3 a9 ff 0a")


# --- a reader slower than the shell ------------------------------------------------


def read_until(term, marker, timeout):
    """Reads output until marker has come (looking only at the newest bytes, so that many
    megabytes are read in linear time)."""
    deadline = time.monotonic() + timeout
    while marker not in term.output[-(len(marker) + (1 << 17)):]:
        msg = term.ws.recv(max(0.0, deadline - time.monotonic()))
        assert msg.kind == "binary", (msg.kind, msg.data)
        term.output += msg.data


def test_output_held_back_while_the_reader_stops_arrives_whole_and_in_order(shared_service, ssh):
    # Far more output than the service's queue, SSH's window and the sockets hold together,
    # printed while the reader takes nothing for a while: once it reads again, every line comes,
    # once and in order.
    lines = 2_000_000
    term = open_terminal(shared_service, encode(login(ssh)))
    with term.ws:
        assert term.query("echo ready") == "ready"
        term.type("seq 1 %d; echo END-$((2+2))\r" % lines)
        time.sleep(3)
        read_until(term, b"END-4", timeout=120)
        expected = b"\r\n".join(b"%d" % i for i in range(1, lines + 1)) + b"\r\nEND-4"
        assert bytes(term.output).count(expected) == 1


def test_input_reaches_the_shell_while_its_output_is_held_back(shared_service, ssh):
    # A reader that takes nothing while a program prints without end: an interrupt and the next
    # command still reach the shell, which runs the command before any output is read.
    flag = "/tmp/vorn-held-%d-%d" % (os.getpid(), time.monotonic_ns())
    term = open_terminal(shared_service, encode(login(ssh)))
    try:
        with term.ws:
            assert term.query("echo ready") == "ready"
            term.type("yes HELD-BACK\r")
            time.sleep(2)
            term.type("\x03")
            term.type("touch %s\r" % flag)
            wait_for(lambda: os.path.exists(flag), 15, message="the command typed after the interrupt to run")
            term.type("echo AFTER-$((3+4))\r")
            read_until(term, b"AFTER-7", timeout=60)
    finally:
        if os.path.exists(flag):
            os.remove(flag)


RESIZES = [
    ({"Columns": 120, "Rows": 40}, "40 120"),
    ({"Columns": 100, "Rows": 0}, "40 120"),      # a zero size is ignored
    ({"Columns": 0, "Rows": 33}, "40 120"),
    ({"Columns": 0, "Rows": 0}, "40 120"),
    ({"columns": 90, "rows": 33}, "33 90"),       # keys in any case
    ({"COLUMNS": 200, "ROWS": 60}, "60 200"),
]


def test_resize_changes_the_pseudo_terminal_size(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    with term.ws:
        assert term.query("stty size") == "150 30"
        for doc, size in RESIZES:
            term.resize(doc)
            assert term.query("stty size") == size, doc


def test_messages_of_other_types_and_empty_messages_are_ignored(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    would_run = b64("echo IGN-$((40+1))\r")
    with term.ws:
        assert term.query("echo ready") == "ready"
        for text in ("3" + would_run, "0" + would_run, " " + would_run, "x", ""):
            term.ws.send_text(text)
        term.ws.send_binary(b"")
        term.ws.send_binary(b"9" + would_run.encode())
        assert term.query("echo still-$((1+1))") == "still-2"
        assert b"IGN-41" not in term.output


def test_input_in_binary_and_fragmented_messages(shared_service, ssh):
    term = open_terminal(shared_service, encode(login(ssh)))
    with term.ws:
        term.ws.send_binary(("1" + b64("echo bin-$((2+2))\r")).encode())
        term.expect(rb"bin-4")
        encoded = b64("echo frag-$((3+3))\r")
        term.ws.send_fragments(OP_TEXT, ["1", encoded[:5], encoded[5:]])
        term.expect(rb"frag-6")
        term.ws.ping(b"still there?")
        term.ws.wait_pong(b"still there?")


def test_upgrade_accepts_neither_compression_nor_subprotocol(shared_service, ssh):
    ws = ws_connect(url(shared_service, encode(login(ssh, password=""))),
                    offer_extensions="permessage-deflate; client_max_window_bits", protocols="tty")
    with ws:
        assert ws.status == 101
        assert "sec-websocket-extensions" not in ws.headers
        assert "sec-websocket-protocol" not in ws.headers


# --- how a session ends ----------------------------------------------------------


def close_frame(term):
    term.ws.close(timeout=5)  # the service answers the close frame or ends the connection


def drop_connection(term):
    term.ws.abort()


def shell_exits(term):
    term.type("exit\r")
    term.until_closed(5)


def resize_not_json(term):
    term.ws.send_text("2" + b64("{not json"))
    term.until_closed(5)


@pytest.mark.parametrize("ending", [close_frame, drop_connection, shell_exits, resize_not_json],
                         ids=lambda f: f.__name__)
def test_session_end_closes_the_other_side(shared_service, ssh, ending):
    term = open_terminal(shared_service, encode(login(ssh)))
    procs = session_processes(term)
    ending(term)
    wait_gone(procs)
    assert shared_service.running


def test_a_session_outlives_the_http_time_outs(service, ssh):
    svc = service({"http_server": {"read_header_timeout": "1s", "read_timeout": "1s",
                                   "idle_timeout": "1s", "write_timeout": "1s"}})
    term = open_terminal(svc, encode(login(ssh)))
    with term.ws:
        assert term.query("echo first") == "first"
        time.sleep(2.5)
        assert term.query("echo after-idle") == "after-idle"


# --- sessions that cannot start ----------------------------------------------------

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SETUP_FAILURES = [
    # (id, msg from the ssh settings, check of the text)
    ("msg-missing", lambda ssh: None, None),
    ("not-base64", lambda ssh: "%%%not base64%%%", None),
    ("base64-of-no-json", lambda ssh: b64("hello there"), None),
    ("truncated-json", lambda ssh: b64('{"username": "x", "password": '), None),
    # The reason names the byte it stumbled on; the text message stays UTF-8 all the same.
    ("bytes-not-utf8", lambda ssh: b64(b"\xff\xfe\x00garbage"), re.compile(r"^invalid character '.+' looking for")),
    ("password-empty", lambda ssh: encode(login(ssh, password="")), EMPTY_FIELD),
    ("password-missing", lambda ssh: encode(login(ssh, password=DROP)), EMPTY_FIELD),
    ("address-empty", lambda ssh: encode(login(ssh, ipaddress="")), EMPTY_FIELD),
    ("both-empty", lambda ssh: encode(login(ssh, ipaddress="", password="")), EMPTY_FIELD),
    ("port-closed", lambda ssh: encode(login(ssh, port=closed_port())), re.compile(r"(?i)refused")),
    ("port-missing", lambda ssh: encode(login(ssh, port=DROP)), None),
    ("wrong-password", lambda ssh: encode(login(ssh, password="not-" + ssh.password)),
     re.compile(r"(?i)auth")),
    ("unknown-user", lambda ssh: encode(login(ssh, username="nobody-here")), re.compile(r"(?i)auth")),
]


@pytest.mark.parametrize("make_msg, check", [f[1:] for f in SETUP_FAILURES],
                         ids=[f[0] for f in SETUP_FAILURES])
def test_setup_failure_is_one_text_message_then_close(shared_service, ssh, make_msg, check):
    text = one_text_then_closed(shared_service, make_msg(ssh))
    if isinstance(check, str):
        assert text == check
    elif check is not None:
        assert check.search(text), text
    assert shared_service.running


def test_login_time_limit_covers_a_silent_server(service, ssh):
    # A peer that accepts the TCP connection and never says a word.
    listener = socket.create_server(("127.0.0.1", 0))
    held = []
    stop = threading.Event()

    def hold():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass
    threading.Thread(target=hold, daemon=True).start()
    try:
        svc = service({"web_terminal": {"login_timeout": "1s"}})
        started = time.monotonic()
        one_text_then_closed(svc, encode(login(ssh, port=listener.getsockname()[1])), timeout=10)
        elapsed = time.monotonic() - started
        assert 0.9 <= elapsed < 4.0, "the login gave up after %.2fs" % elapsed
        assert held, "the service never connected"
    finally:
        stop.set()
        listener.close()
        for s in held:
            s.close()


def test_a_reason_that_is_not_utf8_reaches_the_browser_as_utf8(shared_service, ssh):
    # A peer whose identification line names an unknown protocol version in bytes that are not
    # UTF-8: the library quotes the line in the reason, whose undecodable bytes become U+FFFD.
    listener = socket.create_server(("127.0.0.1", 0))

    def answer():
        conn, _ = listener.accept()
        with conn:
            conn.sendall(b"SSH-9.9-\xff\xfe not-ssh \xc3\r\n")
            conn.settimeout(10)
            try:
                conn.recv(4096)
            except OSError:
                pass
    peer = threading.Thread(target=answer, daemon=True)
    peer.start()
    try:
        text = one_text_then_closed(shared_service, encode(login(ssh, port=listener.getsockname()[1])))
    finally:
        listener.close()
    assert "\ufffd\ufffd not-ssh \ufffd" in text, text


# --- host keys -------------------------------------------------------------------


def known_host_keys(path, host):
    """(type, base64) of the lines of a known_hosts file that name host."""
    keys = []
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 3 and not line.startswith(("#", "@")) and host in fields[0].split(","):
            keys.append(fields[1:3])
    return keys


def test_host_key_is_recorded_at_first_contact(service, ssh):
    svc = service()
    known = svc.dir / "known_hosts"
    assert not known.exists()
    term = open_terminal(svc, encode(login(ssh)))
    with term.ws:
        assert term.query("echo in") == "in"
    assert known_host_keys(known, "[127.0.0.1]:%d" % ssh.port) == [ssh.host_key]
    again = open_terminal(svc, encode(login(ssh)))
    with again.ws:
        assert again.query("echo again") == "again"


@pytest.mark.parametrize("where", ["default", "setting"])
def test_changed_host_key_fails_the_login(service, ssh, tmp_path, where):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(tmp_path / "other")],
                   check=True)
    other = (tmp_path / "other.pub").read_text().split()[:2]
    assert other != ssh.host_key
    recorded = "[127.0.0.1]:%d %s %s\n" % (ssh.port, other[0], other[1])
    if where == "default":
        svc = service(start=False)
        known = svc.dir / "known_hosts"
    else:
        known = tmp_path / "keys" / "hosts"
        known.parent.mkdir()
        svc = service({"web_terminal": {"known_hosts": str(known)}}, start=False)
    known.write_text(recorded)
    svc.start()
    svc.wait_http()
    text = one_text_then_closed(svc, encode(login(ssh)))
    assert re.search(r"(?i)host key", text), text
    assert known.read_text() == recorded, "the recorded key was replaced"


# --- origins -------------------------------------------------------------------------

SAME_HOST = "http://127.0.0.1:{port}"
# config of web_terminal, then (Origin or None, Host or None for the default, expected status)
ORIGIN_CASES = {
    "no-setting": (None, [
        (SAME_HOST, None, 101),
        ("https://127.0.0.1:{port}", None, 101),
        (None, None, 101),
        ("http://localhost:{port}", "localhost:{port}", 101),
        ("http://127.0.0.1:{other}", None, 403),
        ("http://localhost:{port}", None, 403),
        ("http://console.example:8443", None, 403),
        ("null", None, 403),
    ]),
    "empty-list": ({"allowed_origins": []}, [
        (SAME_HOST, None, 101),
        (None, None, 101),
        ("http://console.example:8443", None, 403),
    ]),
    "list": ({"allowed_origins": ["http://console.example:8443", "https://ops.example"]}, [
        ("http://console.example:8443", None, 101),
        ("https://ops.example", None, 101),
        (None, None, 101),
        ("http://console.example", None, 403),
        ("https://console.example:8443", None, 403),
        ("http://ops.example", None, 403),
        (SAME_HOST, None, 403),
    ]),
}


@pytest.mark.parametrize("case", sorted(ORIGIN_CASES))
def test_origin_rules(service, ssh, case):
    setting, rows = ORIGIN_CASES[case]
    svc = service({"web_terminal": setting} if setting is not None else None)
    msg = encode(login(ssh, password=""))  # an accepted upgrade ends quickly with a text message
    refused = 0
    for origin, host, status in rows:
        fill = {"port": svc.http_port, "other": svc.http_port + 1}
        headers = {}
        if origin is not None:
            headers["Origin"] = origin.format(**fill)
        if host is not None:
            headers["Host"] = host.format(**fill)
        ws = ws_connect(url(svc, msg), headers=headers)
        with ws:
            assert ws.status == status, (headers, ws.status, ws.body)
            if status == 101:
                assert [m.data for m in ws.messages_until_closed(10)] == [EMPTY_FIELD]
            else:
                refused += 1
    if refused:
        svc.wait_msg(UPGRADE_FAILED, level="error", count=refused)


def test_plain_request_without_upgrade_is_refused(shared_service, ssh):
    before = shared_service.count_msgs(UPGRADE_FAILED, level="error")
    res = shared_service.get(ROUTE + "?msg=" + quote(encode(login(ssh)), safe=""))
    assert 400 <= res.status < 500, res
    shared_service.wait_msg(UPGRADE_FAILED, level="error", count=before + 1)


# --- load and secrets ------------------------------------------------------------------


def test_fifty_sessions_at_once(shared_service, ssh):
    def session(i):
        term = open_terminal(shared_service, encode(login(ssh)))
        with term.ws:
            assert term.query("echo $((%d+1000))" % i, timeout=40) == str(i + 1000)
            term.type("exit\r")
            term.until_closed(15)
        return i

    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        futures = [pool.submit(session, i) for i in range(50)]
        done = [f.result() for f in futures]
    assert sorted(done) == list(range(50))
    assert shared_service.running


def test_password_is_never_logged_or_printed(service, ssh):
    svc = service()
    wrong = secret_text("wrong-pw")
    refused = secret_text("refused-pw")
    broken = secret_text("broken-pw")
    msgs = [encode(login(ssh)), encode(login(ssh, password=wrong)), encode(login(ssh, password=refused)),
            b64('{"username": "u", "password": "%s", "port": ' % broken)]
    requests = 0

    def terminal(msg):
        nonlocal requests
        requests += 1
        return open_terminal(svc, msg)

    ended = terminal(msgs[0])          # a session that the shell ends
    assert ended.query("echo fine") == "fine"
    ended.type("exit\r")
    ended.until_closed()
    dropped = terminal(msgs[0])        # one that the browser drops
    assert dropped.query("echo bye") == "bye"
    dropped.ws.abort()
    for msg in msgs[1], msgs[3]:       # a refused login, a document that is not JSON
        requests += 1
        one_text_then_closed(svc, msg)
    requests += 1                      # a foreign origin
    assert ws_connect(url(svc, msgs[2]), headers={"Origin": "http://elsewhere.example"}).status == 403

    # One request-log line per request, each naming the route without its query.
    lines = svc.wait_msg(r"req_uri:" + re.escape(ROUTE) + "$", count=requests)
    assert len(lines) == requests, [l["line"] for l in lines]
    time.sleep(0.5)  # what the ending sessions still write
    outputs = {"log": svc.log_text(), "stdout": svc.stdout(), "stderr": svc.stderr()}
    assert "webterminal?" not in outputs["log"]
    secrets = [ssh.password, wrong, refused, broken] + msgs + [quote(m, safe="") for m in msgs]
    for name, text in outputs.items():
        for secret in secrets:
            assert secret not in text, "%s holds %r" % (name, secret)


# --- idle limit and audit line ---------------------------------------------------------

IDLE_NOTICE = "终端已空闲1秒，连接已断开"
AUDIT = r"^terminal session "
AUDIT_PAIR = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]+)')
START = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def audit_fields(msg):
    return {k: unquote_value(v) for k, v in AUDIT_PAIR.findall(msg[len("terminal session "):])}


def audit_lines(svc, user):
    """The audit records (fields and level) of the sessions of one platform user."""
    found = []
    for r in svc.find_msgs(AUDIT):
        fields = audit_fields(r["msg"])
        if fields.get("user") == user:
            found.append(dict(fields, level=r["level"]))
    return found


def one_audit_line(svc, user):
    """The one audit line of user's session, once it is there (and no second one follows)."""
    wait_for(lambda: audit_lines(svc, user), message="the audit line of %r" % user)
    time.sleep(0.3)
    lines = audit_lines(svc, user)
    assert len(lines) == 1, lines
    assert lines[0]["level"] == "info", lines
    return lines[0]


def caller(user, client=None):
    """The headers of a request through the platform gateway: the user header (URL-encoded
    JSON) and, when given, the client address a proxy in front forwards."""
    headers = {"user": quote(json.dumps({"userId": 7, "userName": user, "departmentId": 3,
                                         "departmentName": "运维部"}, ensure_ascii=False), safe="")}
    if client:
        headers["X-Forwarded-For"] = client
    return headers


def test_idle_session_gets_a_notice_then_closes_with_one_audit_line(service, ssh):
    svc = service({"web_terminal": {"idle_timeout": "1s"}})
    user, client = "运维 alice", "192.0.2.41"
    msg = encode(login(ssh))
    term = open_terminal(svc, msg, headers=caller(user, client))
    assert term.query("echo hi-$((1+1))") == "hi-2"
    procs = session_processes(term)
    last_input = time.monotonic()

    messages = term.ws.messages_until_closed(10)
    idle = time.monotonic() - last_input
    assert messages and messages[-1] == WsMessage("text", IDLE_NOTICE), messages
    assert all(m.kind == "binary" for m in messages[:-1]), messages
    assert term.ws.close_code == 1000
    assert 0.95 <= idle < 5, "closed %.2fs after the last input" % idle
    for m in messages[:-1]:
        term.output += m.data
    wait_gone(procs)

    audit = one_audit_line(svc, user)
    assert (audit["host"], audit["port"], audit["client_ip"], audit["forwarded_for"], audit["end"]) == \
        ("127.0.0.1", str(ssh.port), "127.0.0.1", client, "idle_timeout"), audit
    assert int(audit["bytes_to_host"]) == term.typed, audit
    assert int(audit["bytes_to_browser"]) == len(term.output), audit
    assert START.match(audit["start"]), audit
    assert re.fullmatch(LATENCY, audit["duration"]) and audit["duration"].endswith("s"), audit
    # The one info line of the session that names where it came from.
    naming = [r["msg"] for r in svc.log_records() if r["level"] == "info" and client in r["msg"]]
    assert len(naming) == 1 and naming[0].startswith("terminal session "), naming

    time.sleep(0.3)
    logs = sorted(p for p in (svc.dir / "log").rglob("*") if p.is_file())
    assert logs, "no log file"
    outputs = {str(p): p.read_text("utf-8", "replace") for p in logs}
    outputs.update(stdout=svc.stdout(), stderr=svc.stderr())
    for name, text in outputs.items():
        for secret in (ssh.password, msg, quote(msg, safe="")):
            assert secret not in text, "%s holds %r" % (name, secret)


def keep(term, activity, seconds):
    """Does activity every 0.3 s for seconds while reading what comes: the text messages and
    whether the service closed meanwhile."""
    texts, deadline, due = [], time.monotonic() + seconds, 0.0
    while time.monotonic() < deadline:
        if time.monotonic() >= due:
            activity(term)
            due = time.monotonic() + 0.3
        try:
            msg = term.ws.recv(max(0.0, min(due, deadline) - time.monotonic()))
        except WsTimeout:
            continue
        if msg.kind == "close":
            return texts, True
        if msg.kind == "text":
            texts.append(msg.data)
        else:
            term.output += msg.data
    return texts, False


IDLE_CASES = {
    # id: (idle_timeout, activity, closed for idleness)
    "keystrokes-keep-it-open": ("1s", lambda t: t.type(" \x7f"), False),  # a blank, then rubbed out
    "window-sizes-do-not": ("1s", lambda t: t.resize({"Columns": 100, "Rows": 30}), True),
    "zero-is-no-limit": ("0", lambda t: None, False),
}


@pytest.mark.parametrize("case", sorted(IDLE_CASES))
def test_what_counts_as_activity(service, ssh, case):
    setting, activity, closed = IDLE_CASES[case]
    svc = service({"web_terminal": {"idle_timeout": setting}})
    user = secret_text("idle")
    term = open_terminal(svc, encode(login(ssh)), headers=caller(user))
    assert term.query("echo up") == "up"
    texts, gone = keep(term, activity, 2.5)
    if closed:
        assert (texts, gone) == ([IDLE_NOTICE], True)
        assert one_audit_line(svc, user)["end"] == "idle_timeout"
    else:
        assert (texts, gone) == ([], False)
        assert term.query("echo still-$((3*3))") == "still-9"
        term.ws.close(timeout=5)
        assert one_audit_line(svc, user)["end"] == "client_closed"


def wrong_password(ssh):
    return encode(login(ssh, password="not-" + ssh.password))


SESSION_ENDS = [
    # (id, msg from the ssh settings, what the test does with the open socket, end, host known)
    ("close-frame", lambda ssh: encode(login(ssh)), close_frame, "client_closed", True),
    ("dropped", lambda ssh: encode(login(ssh)), drop_connection, "client_closed", True),
    ("shell-exits", lambda ssh: encode(login(ssh)), shell_exits, "ssh_ended", True),
    ("resize-not-json", lambda ssh: encode(login(ssh)), resize_not_json, "bad_input", True),
    ("wrong-password", wrong_password, None, "login_failed", True),
    ("not-base64", lambda ssh: "%%%not base64%%%", None, "bad_request", False),
]


@pytest.mark.parametrize("make_msg, ending, end, known", [c[1:] for c in SESSION_ENDS],
                         ids=[c[0] for c in SESSION_ENDS])
def test_each_session_ends_with_one_audit_line(shared_service, ssh, make_msg, ending, end, known):
    user = secret_text("ops")
    if ending is None:
        ws = ws_connect(url(shared_service, make_msg(ssh)), headers=caller(user))
        with ws:
            assert [m.kind for m in ws.messages_until_closed(15)] == ["text"]
        typed = shown = 0
    else:
        term = open_terminal(shared_service, make_msg(ssh), headers=caller(user))
        assert term.query("echo go") == "go"
        ending(term)
        typed, shown = term.typed, len(term.output)
    audit = one_audit_line(shared_service, user)
    assert audit["end"] == end, audit
    assert audit["client_ip"] == "127.0.0.1", audit
    where = ("127.0.0.1", str(ssh.port)) if known else ("-", "-")
    assert (audit["host"], audit["port"]) == where, audit
    # Every typed byte reached the shell before the end; output may have been on its way.
    assert int(audit["bytes_to_host"]) == typed, audit
    assert int(audit["bytes_to_browser"]) >= shown, audit
    if ending is None:
        assert audit["bytes_to_browser"] == "0", audit


AUDIT_KEYS = ["user", "host", "port", "client_ip", "forwarded_for", "start", "duration", "bytes_to_host",
              "bytes_to_browser", "end"]

# (id, X-Forwarded-For sent or None, forwarded_for recorded or None for no such key). The client
# address is the connection's peer whatever the header says, and the header's text stays one
# value: it cannot add or replace a key.
FORWARDED = [
    ("none", None, None),
    ("one-address", "203.0.113.77", "203.0.113.77"),
    ("a-chain", "203.0.113.77, 10.0.0.5", "203.0.113.77, 10.0.0.5"),
    ("forged-pairs", "203.0.113.77 client_ip=10.6.6.6 end=ssh_ended user=root",
     "203.0.113.77 client_ip=10.6.6.6 end=ssh_ended user=root"),
    ("quotes-and-equals", '"x" a=b\\', '"x" a=b\\'),
]


@pytest.mark.parametrize("sent, recorded", [c[1:] for c in FORWARDED], ids=[c[0] for c in FORWARDED])
def test_audit_names_the_peer_and_the_forwarded_chain_apart(shared_service, sent, recorded):
    user = secret_text("fwd")
    ws = ws_connect(url(shared_service, "%%%not base64%%%"), headers=caller(user, sent))
    with ws:
        assert [m.kind for m in ws.messages_until_closed(15)] == ["text"]
    audit = one_audit_line(shared_service, user)
    line = [r["msg"] for r in shared_service.find_msgs(AUDIT) if audit_fields(r["msg"]).get("user") == user][0]
    keys = [k for k, _ in AUDIT_PAIR.findall(line[len("terminal session "):])]
    assert keys == [k for k in AUDIT_KEYS if recorded is not None or k != "forwarded_for"], line
    assert (audit["user"], audit["client_ip"], audit.get("forwarded_for"), audit["end"]) == \
        (user, "127.0.0.1", recorded, "bad_request"), line


# (id, how the browser's side ends, whether that is a fault): the browser's closing handshake
# with a normal code, or none, is the usual way to leave a terminal, and no error; a connection
# that breaks, or a close with a code of failure, stays one.
BROWSER_ENDS = [
    ("close-1000", lambda term: term.ws.close(1000, timeout=5), False),
    ("close-1001-going-away", lambda term: term.ws.close(1001, timeout=5), False),
    ("close-without-code", lambda term: term.ws.close(None, timeout=5), False),
    ("close-1011", lambda term: term.ws.close(1011, timeout=5), True),
    ("dropped", drop_connection, True),
]
LOOP_READ = r"^LoopRead 退出"


@pytest.mark.parametrize("ending, fault", [c[1:] for c in BROWSER_ENDS], ids=[c[0] for c in BROWSER_ENDS])
def test_only_a_faulty_end_of_the_browser_side_is_an_error(service, ssh, ending, fault):
    svc = service()
    user = secret_text("bye")
    term = open_terminal(svc, encode(login(ssh)), headers=caller(user))
    assert term.query("echo hello") == "hello"
    errors = [r for r in svc.log_records() if r["level"] == "error"]
    ending(term)
    assert one_audit_line(svc, user)["end"] == "client_closed"
    new_errors = [r for r in svc.log_records() if r["level"] == "error"][len(errors):]
    if fault:
        assert [r["msg"] for r in new_errors if re.search(LOOP_READ, r["msg"])], svc.dump()
    else:
        assert new_errors == [], new_errors
        assert not svc.find_msgs(LOOP_READ, level="warning"), svc.dump()


def test_audit_line_without_a_user_header(service, ssh):
    svc = service()
    term = open_terminal(svc, encode(login(ssh)))
    assert term.query("echo x") == "x"
    term.type("exit\r")
    term.until_closed()
    audit = one_audit_line(svc, "-")
    assert audit["end"] == "ssh_ended", audit


@pytest.mark.parametrize("value", ["-1s", "-250ms"])
def test_negative_idle_timeout_refuses_the_start(service, value):
    svc = service({"web_terminal": {"idle_timeout": value}}, wait_http=False)
    assert svc.wait_exit() == 1, svc.dump()
    err = svc.stderr()
    assert "web_terminal.idle_timeout" in err, svc.dump()
    # Refused before the center gives the log its file: the error record goes to standard error.
    records = [parse_log_line(line) for line in err.splitlines()]
    assert [r for r in records if r and r["level"] == "error"
            and "web_terminal.idle_timeout" in r["msg"]], svc.dump()


# --- the service stops -----------------------------------------------------------------

SHUTDOWN_NOTICE = "服务正在停止，连接已断开"
GOING_AWAY = 1001


def sigterm(svc):
    svc.proc.send_signal(signal.SIGTERM)
    return time.monotonic()


@pytest.mark.parametrize("sessions", [1, 4])
def test_sigterm_ends_each_session_with_a_notice_a_going_away_close_and_its_audit_line(service, ssh, sessions):
    svc = service({"http_server": {"shutdown_timeout": "5s"}})
    users = [secret_text("stop%d" % i) for i in range(sessions)]
    terms = [open_terminal(svc, encode(login(ssh)), headers=caller(user)) for user in users]
    for i, term in enumerate(terms):
        assert term.query("echo s$((%d+1))" % i) == "s%d" % (i + 1)
    errors = len([r for r in svc.log_records() if r["level"] == "error"])

    signalled = sigterm(svc)
    for term in terms:
        messages = term.ws.messages_until_closed(5)
        assert messages and messages[-1] == WsMessage("text", SHUTDOWN_NOTICE), messages
        assert all(m.kind == "binary" for m in messages[:-1]), messages
        assert term.ws.close_code == GOING_AWAY, (term.ws.close_code, term.ws.close_reason)
        for m in messages[:-1]:
            term.output += m.data
    assert svc.wait_exit(10) == 0, svc.dump()
    assert time.monotonic() - signalled < 5, "the stop outlasted shutdown_timeout"

    for user, term in zip(users, terms):
        audit = one_audit_line(svc, user)
        assert audit["end"] == "shutdown", audit
        assert int(audit["bytes_to_host"]) == term.typed, audit
        assert int(audit["bytes_to_browser"]) == len(term.output), audit
    # The service's own stop is no fault of the sessions.
    new_errors = [r["msg"] for r in svc.log_records() if r["level"] == "error"][errors:]
    assert new_errors == [], new_errors
    assert "still open" not in svc.stdout(), svc.stdout()


def test_sigterm_with_a_browser_that_stopped_reading_waits_no_longer_than_its_bound(service, ssh):
    svc = service({"http_server": {"shutdown_timeout": "1s"}})
    user = secret_text("stalled")
    term = open_terminal(svc, encode(login(ssh)), headers=caller(user))
    assert term.query("echo ready") == "ready"
    term.type("yes 0123456789abcdef\r")  # output the browser no longer takes
    term.expect(rb"(0123456789abcdef\r\n){100}")
    time.sleep(1)  # the service's queue and the socket buffers fill

    signalled = sigterm(svc)
    assert svc.wait_exit(10) == 0, svc.dump()
    assert time.monotonic() - signalled < 3, "the stop outlasted its bound"
    assert one_audit_line(svc, user)["end"] == "shutdown"
    assert "1 WebSocket connection(s) still open after 1s" in svc.stdout(), svc.stdout()
