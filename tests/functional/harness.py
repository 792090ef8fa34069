"""Process and protocol helpers for the functional tests of vorn-plugin-monitor.

The tests start the real binary in a scratch directory, next to the in-memory
Nacos of tools/fake_nacos.py, and look at what the binary does from the
outside: exit codes, standard streams, the log file, HTTP answers and what
it stored in Nacos.
"""

import datetime
import http.client
import json
import os
import re
import secrets
import selectors
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import yaml

REPO = Path(__file__).resolve().parents[2]
FAKE_NACOS = REPO / "tools" / "fake_nacos.py"
PYTHON = sys.executable or "/usr/bin/python3"

API = "/api/vorn-plugin-monitor"
UNKNOWN_PATH = API + "/nope"
SERVICE_NAME = "vorn-plugin-monitor"
GROUP = "DEFAULT_GROUP"
REMOTE_DATA_ID = "vorn-monitor"
OLD_INIT_DATA_ID = "vorn-monitor-init"
INIT_DATA_ID = "vorn-plugin-monitor-init"
LOG_FILE = "log/vorn-monitor.log"

DEFAULT_TIMEOUT = 10.0


def binary_path():
    return Path(os.environ.get("VORN_BIN") or REPO / "build" / "vorn-plugin-monitor")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_open(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex((host, port)) == 0


def secret_text(prefix):
    """A value unlikely to show up anywhere by chance, for leak checks."""
    return "%s-%s" % (prefix, secrets.token_hex(8))


def wait_for(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, message=None):
    """Polls predicate until it returns a truthy value, which is returned.

    Raises AssertionError naming the message after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s"
                                 % (timeout, message or getattr(predicate, "__name__", "condition")))
        time.sleep(interval)


def deep_merge(base, override):
    """A copy of base with override merged in; a None value deletes the key."""
    result = {k: (deep_merge(v, {}) if isinstance(v, dict) else v) for k, v in base.items()}
    for key, value in (override or {}).items():
        if value is None:
            result.pop(key, None)
        elif isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key] = deep_merge(result[key], value)
        else:
            result[key] = deep_merge(value, {}) if isinstance(value, dict) else value
    return result


def to_yaml(doc):
    return yaml.safe_dump(doc, allow_unicode=True, sort_keys=False, default_flow_style=False)


# --- HTTP ------------------------------------------------------------------


class HttpResult:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name)

    def __repr__(self):
        return "HttpResult(%d, %r)" % (self.status, self.body[:200])


def http_request(port, method, path, body=None, headers=None, host="127.0.0.1", timeout=5.0):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        return send_on(conn, method, path, body, headers)
    finally:
        conn.close()


def send_on(conn, method, path, body=None, headers=None):
    """Sends one request on an open http.client connection."""
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode("utf-8")
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode("utf-8")
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    return HttpResult(resp.status, resp.headers, data)


# --- log lines -------------------------------------------------------------

BARE_VALUE = re.compile(r"[A-Za-z0-9\-._/@^+]+")
# A Go-style duration as the request log writes latencies: 850µs, 12.5ms, 1.2s, 1m2.5s.
LATENCY = r"(?:\d+(?:\.\d+)?(?:ns|\u00b5s|ms)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s)"
LOG_LINE = re.compile(
    r'^time="(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"'
    r" level=(?P<level>debug|info|warning|error|fatal|trace)"
    r'(?: msg=(?P<msg>[A-Za-z0-9\-._/@^+]+|"(?:[^"\\]|\\.)*"))?$')
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
            '"': '"', "\\": "\\"}


def unquote_value(value):
    """Undoes the double-quote escaping of a log value."""
    if not value.startswith('"'):
        return value
    out, i, raw = [], 0, value[1:-1]
    while i < len(raw):
        ch = raw[i]
        if ch != "\\":
            out.append(ch)
            i += 1
            continue
        nxt = raw[i + 1]
        if nxt in _ESCAPES:
            out.append(_ESCAPES[nxt])
            i += 2
        elif nxt == "x":
            out.append(chr(int(raw[i + 2:i + 4], 16)))
            i += 4
        elif nxt == "u":
            out.append(chr(int(raw[i + 2:i + 6], 16)))
            i += 6
        elif nxt == "U":
            out.append(chr(int(raw[i + 2:i + 10], 16)))
            i += 10
        else:
            raise ValueError("unknown escape \\%s in %r" % (nxt, value))
    return "".join(out)


def parse_log_line(line):
    """Returns {time, level, msg, raw_msg} for a line of the file layout, else None."""
    m = LOG_LINE.match(line)
    if not m:
        return None
    raw = m.group("msg")
    return {"time": m.group("time"), "level": m.group("level"),
            "msg": unquote_value(raw) if raw is not None else "", "raw_msg": raw,
            "line": line}


# --- stand-in servers of tools/ -------------------------------------------


def _first_line(proc, timeout):
    """The first line a child prints on its standard output, or what came before timeout."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    buf = b""
    try:
        while not buf.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not sel.select(remaining):
                break
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
    finally:
        sel.close()
    return buf.decode("utf-8", "replace").strip()


class StandIn:
    """Runs one of the stand-in servers of tools/ and calls its control endpoints.

    A subclass names the program, what it calls itself on its first line ("NAME
    listening on 127.0.0.1:PORT") and in messages, and the arguments it needs."""

    program = None  # path of the script
    name = None     # as the program prints it: "fake-nacos"
    title = None    # as messages name it: "fake Nacos"

    def __init__(self, workdir, port=0):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.proc = None
        self._starts = 0

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def arguments(self, preload):
        """The program's arguments after --port and --host, for a start with preload."""
        return []

    def preload_file(self, name, text):
        """Writes text to the file name % (number of this start) of workdir; returns the
        arguments that hand it to the program."""
        path = self.workdir / (name % self._starts)
        path.write_text(text, encoding="utf-8")
        return ["--preload", str(path)]

    def start(self, preload=None, timeout=DEFAULT_TIMEOUT):
        """Starts the server; what preload may be is up to the subclass."""
        assert not self.running, "%s already running" % self.title
        cmd = [PYTHON, str(self.program), "--port", str(self.port), "--host", "127.0.0.1"]
        cmd += self.arguments(preload)
        self._starts += 1
        err = open(self.workdir / ("%s-%d.stderr" % (self.name, self._starts)), "wb")
        try:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL)
        finally:
            err.close()
        line = _first_line(self.proc, timeout)
        m = re.match(r"^%s listening on 127\.0\.0\.1:(\d+)$" % re.escape(self.name), line)
        if not m:
            self.kill()
            raise AssertionError("%s did not start: %r" % (self.title, line))
        self.port = int(m.group(1))
        return self

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()
        self.proc = None

    def kill(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.proc.stdout.close()
        self.proc = None

    def control(self, method, path, body=None):
        res = http_request(self.port, method, path, body=body)
        assert res.status == 200, "%s %s %s: %r" % (self.title, method, path, res)
        return res.json()


# --- fake Nacos ------------------------------------------------------------


class FakeNacos(StandIn):
    """Runs tools/fake_nacos.py and talks to its Open API and control endpoints."""

    program = FAKE_NACOS
    name = "fake-nacos"
    title = "fake Nacos"

    def __init__(self, workdir, user="nacos", password=None, token_ttl=None, port=0):
        super().__init__(workdir, port)
        self.user = user
        self.password = password if password is not None else secret_text("nacos-pw")
        self.token_ttl = token_ttl

    def arguments(self, preload):
        """preload is a dict shaped like configs()."""
        args = []
        if self.user is not None:
            args += ["--user", self.user, "--password", self.password]
        if self.token_ttl is not None:
            args += ["--token-ttl", str(self.token_ttl)]
        if preload:
            args += self.preload_file("preload-%d.json", json.dumps(preload))
        return args

    # control endpoints

    def configs(self):
        return self.control("GET", "/_test/configs")

    def config(self, data_id, group=GROUP):
        return self.configs().get("%s@@%s" % (data_id, group))

    def publish(self, data_id, content, type="yaml", group=GROUP):
        """Publishes as an operator would; content None deletes."""
        self.control("POST", "/_test/config",
                     {"dataId": data_id, "group": group, "content": content, "type": type})

    def delete(self, data_id, group=GROUP):
        self.publish(data_id, None, group=group)

    def instances(self, service=None):
        found = self.control("GET", "/_test/instances")
        return [i for i in found if service is None or i["service"] == service]

    def calls(self, path=None, method=None):
        return [c for c in self.control("GET", "/_test/log")
                if (path is None or c["path"] == path) and (method is None or c["method"] == method)]

    def tokens(self):
        return self.control("GET", "/_test/tokens")

    def listeners(self, data_id=None, group=GROUP):
        """Long polls held right now, optionally only those that watch data_id."""
        held = self.control("GET", "/_test/listeners")
        key = "%s@@%s" % (data_id, group)
        return [h for h in held if data_id is None or key in h["keys"]]

    def set_healthy(self, service, ip, port, healthy):
        return self.control("POST", "/_test/instance/healthy",
                            {"serviceName": service, "ip": ip, "port": port, "healthy": healthy})

    def reset(self):
        return self.control("POST", "/_test/reset")

    def refuse(self, method, path, status=500, message="refused"):
        """Makes Open API calls of method and path (below /nacos) fail; refuse(None, None) clears."""
        body = {} if method is None else {"method": method, "path": path, "status": status, "message": message}
        return self.control("POST", "/_test/refuse", body)

    # Open API, as a client would call it

    def open_api(self, method, path, params=None, form=None, headers=None, timeout=5.0):
        from urllib.parse import urlencode
        target = "/nacos" + path + ("?" + urlencode(params) if params else "")
        hdrs = dict(headers or {})
        body = None
        if form is not None:
            body = urlencode(form)
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
        return http_request(self.port, method, target, body=body, headers=hdrs, timeout=timeout)

    def register_instance(self, service, ip, port, healthy=True):
        """Registers an instance as a platform service would."""
        res = self.open_api("POST", "/v1/ns/instance", form={
            "serviceName": service, "ip": ip, "port": str(port), "healthy": "true" if healthy else "false",
            "ephemeral": "false", "accessToken": self.login()})
        assert res.status == 200, res
        return res

    def login(self, username=None, password=None):
        res = self.open_api("POST", "/v1/auth/login",
                            form={"username": username if username is not None else self.user,
                                  "password": password if password is not None else self.password})
        assert res.status == 200, res
        return res.json()["accessToken"]


# --- the service under test -----------------------------------------------


class Service:
    """One run of the binary in its own directory."""

    def __init__(self, workdir, binary, http_port, local_config=None, nacos=None):
        self.dir = Path(workdir)
        self.binary = Path(binary)
        self.http_port = http_port
        self.local_config = local_config
        self.nacos = nacos
        self.proc = None
        self.returncode = None
        self.stdout_path = self.dir / "stdout.txt"
        self.stderr_path = self.dir / "stderr.txt"
        self.log_path = self.dir / LOG_FILE

    # process

    def start(self, env=None, wrapper=None):
        """Starts the binary; wrapper is a command that runs it (prlimit ..., say)."""
        if not self.binary.is_file():
            raise AssertionError("service binary not found at %s (build it, or set VORN_BIN)"
                                 % self.binary)
        run_env = dict(os.environ)
        run_env.pop("DB_FORCE_RECREATE", None)
        run_env.update(env or {})
        self.started_at = datetime.datetime.now()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(list(wrapper or []) + [str(self.binary)], cwd=self.dir, env=run_env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True)
        return self

    @property
    def pid(self):
        return self.proc.pid

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end by itself and returns its exit code."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("service still running after %.1fs\n%s" % (timeout, self.dump()))
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Sends sig and returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    # output

    @staticmethod
    def _read(path):
        try:
            return Path(path).read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    def log_file(self, path=None):
        """The log file: the default one, or path relative to the service directory."""
        return self.log_path if path is None else self.dir / path

    def log_text(self, path=None):
        return self._read(self.log_file(path))

    def log_lines(self, path=None):
        return [l for l in self.log_text(path).split("\n") if l]

    def log_records(self, path=None):
        """Parsed complete lines of the log; lines not in the file layout are left out."""
        text = self.log_text(path)
        complete = text[:text.rfind("\n") + 1] if "\n" in text else ""
        return [r for r in (parse_log_line(l) for l in complete.split("\n") if l) if r]

    def find_msgs(self, pattern, level=None, path=None):
        """Records whose message matches the regex pattern (re.search)."""
        rx = re.compile(pattern)
        return [r for r in self.log_records(path)
                if rx.search(r["msg"]) and (level is None or r["level"] == level)]

    def count_msgs(self, pattern, level=None, path=None):
        return len(self.find_msgs(pattern, level, path))

    def wait_msg(self, pattern, level=None, count=1, timeout=DEFAULT_TIMEOUT, path=None):
        """Waits until at least count log records match; returns them."""
        def enough():
            found = self.find_msgs(pattern, level, path)
            if len(found) >= count:
                return found
            if not self.running:
                raise AssertionError("service ended while waiting for %r\n%s"
                                     % (pattern, self.dump()))
            return None
        return wait_for(enough, timeout, message="log message %r x%d" % (pattern, count))

    def dump(self):
        return ("--- stdout ---\n%s\n--- stderr ---\n%s\n--- log ---\n%s"
                % (self.stdout()[-4000:], self.stderr()[-4000:], self.log_text()[-4000:]))

    # HTTP

    def request(self, method, path, body=None, headers=None, timeout=5.0):
        return http_request(self.http_port, method, path, body, headers, timeout=timeout)

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def connection(self, timeout=5.0):
        return http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)

    def wait_http(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the HTTP port answers an unknown path with 404."""
        def answers():
            if not self.running:
                raise AssertionError("service ended before serving (exit %s)\n%s"
                                     % (self.proc.returncode, self.dump()))
            try:
                return self.get(UNKNOWN_PATH).status == 404
            except OSError:
                return False
        wait_for(answers, timeout, message="HTTP port %d" % self.http_port)
        return self

    def settle(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the service serves HTTP or has ended, whichever comes first."""
        def settled():
            if not self.running:
                return True
            try:
                return self.get(UNKNOWN_PATH).status == 404
            except OSError:
                return False
        wait_for(settled, timeout, message="service to serve or end")
        return self

    def wait_registered(self, service=SERVICE_NAME, timeout=DEFAULT_TIMEOUT):
        """Waits until the fake Nacos lists this instance; returns it."""
        def listed():
            found = [i for i in self.nacos.instances(service) if i["port"] == self.http_port]
            return found[0] if found else None
        return wait_for(listed, timeout, message="registration of %s on port %d"
                        % (service, self.http_port))

    wait_for = staticmethod(wait_for)


def psql(sql):
    """Runs SQL as the database administrator on the test database (scripts/stack.sh)."""
    env = os.environ
    out = subprocess.run(
        ["runuser", "-u", "postgres", "--", "psql", "-h", env["VORN_PG_SOCKET_DIR"], "-p", env["VORN_PG_PORT"],
         "-U", "postgres", "-d", env["VORN_PG_DB"], "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql],
        capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


# --- fake gateway ----------------------------------------------------------

FAKE_GATEWAY = REPO / "tools" / "fake_gateway.py"
GATEWAY_PATHS = ("/api/hosts/list", "/api/batches", "/api/batches/ipList",
                 "/api/hosts/runScript", "/api/hosts/runScript/logUpdate")


class FakeGateway(StandIn):
    """Runs tools/fake_gateway.py and talks to its gateway API and control endpoints."""

    program = FAKE_GATEWAY
    name = "fake-gateway"
    title = "fake gateway"

    def arguments(self, preload):
        """preload is a state dict shaped like state()."""
        if preload is None:
            return []
        return self.preload_file("gateway-preload-%d.json", json.dumps(preload, ensure_ascii=False))

    # control endpoints

    def set_state(self, state):
        """Replaces hosts, batches, tokens (and callback, authStatus) as a whole."""
        return self.control("POST", "/_test/state", state)

    def state(self):
        return self.control("GET", "/_test/state")

    def set_callback(self, url, stdout=None, host_stdout=None, delay=None):
        """Script results of later runs are posted to url (None stops posting)."""
        body = {"url": url}
        if stdout is not None:
            body["stdout"] = stdout
        if host_stdout is not None:
            body["hostStdout"] = host_stdout
        if delay is not None:
            body["delay"] = delay
        return self.control("POST", "/_test/callback", body)

    def calls(self, path=None, method=None):
        return [c for c in self.control("GET", "/_test/calls")
                if (path is None or c["path"] == path) and (method is None or c["method"] == method)]

    def held(self, path=None):
        """Calls held unanswered right now by a hang switch."""
        return [c for c in self.calls(path) if c["status"] is None]

    def scripts(self):
        return self.control("GET", "/_test/scripts")

    def log_updates(self):
        return self.control("GET", "/_test/log-updates")

    def callbacks(self):
        return self.control("GET", "/_test/callbacks")

    def failures(self):
        return self.control("GET", "/_test/failures")

    def set_failure(self, path="*", mode="code", **options):
        """Makes path ("*": every gateway path) fail: mode code, html, hang or close;
        options code, message, status, body, times."""
        return self.control("POST", "/_test/failure", dict(options, path=path, mode=mode))

    def clear_failure(self, path=None):
        """Clears the switch of path, or every switch; held calls go on."""
        return self.control("POST", "/_test/failure/clear", {} if path is None else {"path": path})

    def reset(self):
        return self.control("POST", "/_test/reset")

    # gateway API, as the service calls it

    def api(self, method, path, token=None, query=None, body=None, headers=None, timeout=5.0):
        """One gateway call; query is the raw query string, sent as is."""
        hdrs = dict(headers or {})
        if token is not None:
            hdrs["AuthToken"] = token
        target = path + ("?" + query if query else "")
        return http_request(self.port, method, target, body=body, headers=hdrs, timeout=timeout)
