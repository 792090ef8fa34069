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
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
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

# Every password and token the suite hands out, and the directory of every service run: after
# the suite, no service output may hold one of them (test_zz_secrets.py).
USED_SECRETS = set()
SERVICE_DIRS = []


def _load_suite_records():
    """The secrets and service directories that the workers of a parallel run left behind
    (tests/functional/conftest.py), for the output check that runs after them."""
    records = os.environ.get("VORN_SUITE_RECORDS")
    if not records or os.environ.get("PYTEST_XDIST_WORKER") or not os.path.isdir(records):
        return
    for name in sorted(os.listdir(records)):
        if name.endswith(".json"):
            with open(os.path.join(records, name), encoding="utf-8") as f:
                record = json.load(f)
            USED_SECRETS.update(record["secrets"])
            SERVICE_DIRS.extend(Path(d) for d in record["dirs"])


_load_suite_records()


def remember_secret(value):
    """Registers a password or token for the check of the service outputs after the suite."""
    if value and len(value) >= 6:
        USED_SECRETS.add(value)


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

    def forget(self):
        """What the stand-in knows that must not leak: a hook for subclasses, run before it ends."""

    def stop(self):
        if self.proc is None:
            return
        self.forget()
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
        self.forget()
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
        remember_secret(self.password)

    def forget(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                for token in self.tokens():
                    remember_secret(token)
        except (OSError, AssertionError):
            pass  # a stand-in that no longer answers issued no new token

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

    def deregister_instance(self, service, ip, port):
        """Removes an instance registered by register_instance, as its service would."""
        res = self.open_api("DELETE", "/v1/ns/instance", params={
            "serviceName": service, "ip": ip, "port": str(port), "ephemeral": "false",
            "accessToken": self.login()})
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
        SERVICE_DIRS.append(self.dir)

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

    def pull_now(self, timeout=30):
        """Runs one alert pull now (test_control); the pull's error text, or None."""
        r = self.request("POST", "/_test/alert-pull", timeout=timeout)
        return None if r.status == 200 else r.body.decode("utf-8", "replace")

    def drain_silences(self, timeout=70):
        """Tries every queued Alertmanager call of the silencer now, once (test_control); the
        error text, or None."""
        r = self.request("POST", "/_test/silences-drain", timeout=timeout)
        return None if r.status == 200 else r.body.decode("utf-8", "replace")

    def rebuild_now(self, timeout=60):
        """Rebuilds the rules file from the database now (test_control); the error text, or None."""
        r = self.request("POST", "/_test/rules-rebuild", timeout=timeout)
        return None if r.status == 200 else r.body.decode("utf-8", "replace")

    def check_config_now(self, timeout=30):
        """One configuration watch round now (test_control): a changed remote document is
        applied before the answer; the error text of a failed read, or None."""
        r = self.request("POST", "/_test/config-check", timeout=timeout)
        return None if r.status == 200 else r.body.decode("utf-8", "replace")

    def in_flight(self):
        """Requests the service has read and not yet answered (test_control)."""
        return int(self.get("/_test/in-flight").body)

    def wait_in_flight(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until at least count requests are in the service's hands."""
        return wait_for(lambda: self.in_flight() >= count, timeout,
                        message="%d requests in flight" % count)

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
        for token in (state.get("tokens") or {}):
            remember_secret(token)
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
        options code, message, data, status, body, times."""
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


# --- WebSocket client --------------------------------------------------------
#
# A small RFC 6455 client for black-box tests: the handshake (with the HTTP answer kept when the
# upgrade is refused), masked client frames, and messages reassembled from fragments, with the
# protocol checked on the way (a server frame that breaks it raises WsProtocolError). Pings
# from the server are answered while receiving.

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
CLOSE_NO_STATUS = 1005   # a close frame without a status code
CLOSE_ABNORMAL = 1006    # the connection ended without a close frame


class WsTimeout(AssertionError):
    """No complete message arrived within the time-out."""


class WsProtocolError(AssertionError):
    """The server broke the WebSocket protocol."""


class WsMessage:
    """One message: kind "text" (data is str), "binary" (bytes) or "close" (data is (code, reason))."""

    __slots__ = ("kind", "data")

    def __init__(self, kind, data):
        self.kind = kind
        self.data = data

    def __eq__(self, other):
        return isinstance(other, WsMessage) and (self.kind, self.data) == (other.kind, other.data)

    def __repr__(self):
        data = self.data
        if isinstance(data, (bytes, str)) and len(data) > 200:
            data = data[:200]
        return "WsMessage(%s, %r)" % (self.kind, data)


def ws_accept_key(key):
    """The Sec-WebSocket-Accept value that answers the Sec-WebSocket-Key key."""
    import base64
    import hashlib
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode("ascii")


def ws_frame(opcode, payload, fin=True, mask=True, rsv=0):
    """One frame as bytes; mask=True masks it with a random key, as a client must."""
    payload = bytes(payload)
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head.append(bit | n)
    elif n < 1 << 16:
        head.append(bit | 126)
        head += n.to_bytes(2, "big")
    else:
        head.append(bit | 127)
        head += n.to_bytes(8, "big")
    if not mask:
        return bytes(head) + payload
    key = os.urandom(4)
    return bytes(head) + key + ws_mask(payload, key)


def ws_mask(payload, key):
    """payload XOR the repeated 4-byte key (masking and unmasking are the same)."""
    if not payload:
        return b""
    n = len(payload)
    repeated = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(repeated, "little")).to_bytes(n, "little")


def ws_connect(url, headers=None, timeout=DEFAULT_TIMEOUT, offer_extensions=None, protocols=None):
    """Opens a WebSocket to url ("ws://host:port/path?query", query already encoded).

    headers: extra request headers; they replace defaults of the same name (Host, say), and
    a None value leaves that header out. offer_extensions / protocols: values of the
    Sec-WebSocket-Extensions / Sec-WebSocket-Protocol request headers.

    Returns a WebSocket. When the upgrade is refused, its status, reason, headers and body
    are the HTTP answer and it is not open; check ws.status (101 when open). Raises
    WsProtocolError when a 101 answer is not a valid upgrade, WsTimeout when no answer
    arrives within timeout, OSError when the connection fails."""
    import base64
    from urllib.parse import urlsplit
    parts = urlsplit(url)
    if parts.scheme != "ws":
        raise ValueError("only ws:// URLs: %r" % url)
    host, port = parts.hostname, parts.port or 80
    target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    fields = [("Host", parts.netloc), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
              ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Version", "13")]
    if offer_extensions:
        fields.append(("Sec-WebSocket-Extensions", offer_extensions))
    if protocols:
        fields.append(("Sec-WebSocket-Protocol", protocols))
    for name, value in (headers or {}).items():
        fields = [(n, v) for n, v in fields if n.lower() != name.lower()]
        if value is not None:
            fields.append((name, value))
    request = "GET %s HTTP/1.1\r\n%s\r\n" % (target, "".join("%s: %s\r\n" % f for f in fields))

    deadline = time.monotonic() + timeout
    sock = socket.create_connection((host, port), timeout=timeout)
    ws = WebSocket(sock)
    try:
        sock.sendall(request.encode("utf-8"))
        raw = ws._read_until(b"\r\n\r\n", deadline, limit=1 << 16)
        head, rest = raw.split(b"\r\n\r\n", 1)
        ws._buf = bytearray(rest)
        lines = head.decode("latin-1").split("\r\n")
        status_line = lines[0].split(" ", 2)
        if len(status_line) < 2 or not status_line[0].startswith("HTTP/1."):
            raise WsProtocolError("not an HTTP answer: %r" % lines[0])
        ws.status = int(status_line[1])
        ws.reason = status_line[2] if len(status_line) > 2 else ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip()
            ws.headers[name] = ws.headers[name] + ", " + value if name in ws.headers else value
        if ws.status != 101:
            ws.body = ws._read_body(deadline)
            ws._shutdown()
            return ws

        def tokens(name):
            return [t.strip().lower() for t in ws.headers.get(name, "").split(",") if t.strip()]
        if ws.headers.get("upgrade", "").lower() != "websocket" or "upgrade" not in tokens("connection"):
            raise WsProtocolError("101 without Upgrade: websocket / Connection: Upgrade: %r" % ws.headers)
        if ws.headers.get("sec-websocket-accept") != ws_accept_key(key):
            raise WsProtocolError("wrong Sec-WebSocket-Accept %r (expected %r)"
                                  % (ws.headers.get("sec-websocket-accept"), ws_accept_key(key)))
        if "sec-websocket-extensions" in ws.headers and not offer_extensions:
            raise WsProtocolError("extension accepted that was not offered: %r"
                                  % ws.headers["sec-websocket-extensions"])
        if "sec-websocket-protocol" in ws.headers and not protocols:
            raise WsProtocolError("subprotocol chosen that was not offered: %r"
                                  % ws.headers["sec-websocket-protocol"])
        ws.open = True
        return ws
    except BaseException:
        ws._shutdown()
        raise


class WebSocket:
    """The client side of one WebSocket connection (see ws_connect).

    open: True from the upgrade until a close frame arrived or the connection ended.
    close_code, close_reason: what the server's close frame said (CLOSE_NO_STATUS when it
        had no code, CLOSE_ABNORMAL when the connection ended without one).
    pings, pongs: payloads of the pings (answered) and pongs received so far."""

    def __init__(self, sock):
        self.sock = sock
        self.status = None
        self.reason = ""
        self.headers = {}
        self.body = b""
        self.open = False
        self.close_code = None
        self.close_reason = ""
        self.pings = []
        self.pongs = []
        self._buf = bytearray()
        self._pos = 0
        self._fragments = None  # (opcode, [payloads]) of a message in pieces
        self._close_sent = False
        self._eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.abort()

    # sending

    def send_frame(self, opcode, payload, fin=True, mask=True, rsv=0):
        """Sends one raw frame: opcode, payload bytes, FIN bit, masking and reserved bits."""
        self.sock.sendall(ws_frame(opcode, payload, fin, mask, rsv))

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode("utf-8"))

    def send_binary(self, data):
        self.send_frame(OP_BINARY, data)

    def send_fragments(self, opcode, pieces):
        """Sends one message of type opcode as len(pieces) frames (continuations after the first)."""
        pieces = [p.encode("utf-8") if isinstance(p, str) else p for p in pieces]
        for i, piece in enumerate(pieces):
            self.send_frame(opcode if i == 0 else OP_CONTINUATION, piece, fin=i == len(pieces) - 1)

    def ping(self, payload=b""):
        self.send_frame(OP_PING, payload)

    # receiving

    def recv(self, timeout=DEFAULT_TIMEOUT):
        """The next data message, or a "close" message once the server closed or the connection
        ended (and again on every later call). Raises WsTimeout after timeout seconds; what
        arrived in part by then is kept for the next call."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self._step(deadline)
            if msg is not None:
                return msg

    def messages_until_closed(self, timeout=DEFAULT_TIMEOUT):
        """Every data message until the server closes; raises WsTimeout when it does not
        close within timeout seconds."""
        deadline = time.monotonic() + timeout
        out = []
        while True:
            msg = self.recv(max(0.0, deadline - time.monotonic()))
            if msg.kind == "close":
                return out
            out.append(msg)

    def wait_pong(self, payload, timeout=DEFAULT_TIMEOUT):
        """Waits for a pong carrying payload; returns the data messages that came before it."""
        deadline = time.monotonic() + timeout
        before = []
        while payload not in self.pongs:
            msg = self._step(deadline)
            if msg is None:
                continue
            if msg.kind == "close":
                raise AssertionError("closed %r before the pong %r" % (msg.data, payload))
            before.append(msg)
        return before

    def _step(self, deadline):
        """Takes one frame: a WsMessage when it completes one, else None (control frames,
        pieces of a message)."""
        if not self.open:
            return WsMessage("close", (self.close_code, self.close_reason))
        frame = self._next_frame(deadline)
        if frame is None:  # the connection ended without a close frame
            self._closed(CLOSE_ABNORMAL, "")
            return WsMessage("close", (self.close_code, self.close_reason))
        fin, opcode, payload = frame
        if opcode == OP_PING:
            self.pings.append(payload)
            if not self._close_sent:
                try:
                    self.send_frame(OP_PONG, payload)
                except OSError:
                    pass
        elif opcode == OP_PONG:
            self.pongs.append(payload)
        elif opcode == OP_CLOSE:
            self._on_close_frame(payload)
            return WsMessage("close", (self.close_code, self.close_reason))
        elif opcode in (OP_TEXT, OP_BINARY):
            if self._fragments is not None:
                raise WsProtocolError("new data frame inside a fragmented message")
            if fin:
                return self._message(opcode, payload)
            self._fragments = (opcode, [payload])
        elif opcode == OP_CONTINUATION:
            if self._fragments is None:
                raise WsProtocolError("continuation frame without a message in pieces")
            self._fragments[1].append(payload)
            if fin:
                first, pieces = self._fragments
                self._fragments = None
                return self._message(first, b"".join(pieces))
        else:
            raise WsProtocolError("unknown opcode 0x%x" % opcode)
        return None

    # closing

    def close(self, code=1000, reason="", timeout=DEFAULT_TIMEOUT):
        """The closing handshake: sends a close frame, then reads (and drops) messages until the
        server's close frame or the end of the connection. Returns (code, reason) of the
        server's close frame, (CLOSE_ABNORMAL, "") when there was none."""
        deadline = time.monotonic() + timeout
        if self.open and not self._close_sent:
            payload = b"" if code is None else code.to_bytes(2, "big") + reason.encode("utf-8")
            try:
                self.send_frame(OP_CLOSE, payload)
                self._close_sent = True
            except OSError:
                self._closed(CLOSE_ABNORMAL, "")
        try:
            while self.open:
                self.recv(max(0.0, deadline - time.monotonic()))
        finally:
            self._shutdown()
        return self.close_code, self.close_reason

    def abort(self):
        """Ends the connection at once, without a close frame."""
        if self.open:
            self._closed(CLOSE_ABNORMAL, "")
        self._shutdown()

    # internals

    def _message(self, opcode, payload):
        if opcode == OP_BINARY:
            return WsMessage("binary", payload)
        try:
            return WsMessage("text", payload.decode("utf-8"))
        except UnicodeDecodeError as e:
            raise WsProtocolError("text message that is not UTF-8: %s" % e)

    def _on_close_frame(self, payload):
        if len(payload) == 1:
            raise WsProtocolError("close frame with a 1-byte payload")
        code = int.from_bytes(payload[:2], "big") if payload else CLOSE_NO_STATUS
        try:
            reason = payload[2:].decode("utf-8")
        except UnicodeDecodeError:
            raise WsProtocolError("close reason that is not UTF-8: %r" % payload[2:])
        if not self._close_sent:
            try:  # echo the status code, as the closing handshake asks
                self.send_frame(OP_CLOSE, payload[:2])
                self._close_sent = True
            except OSError:
                pass
        self._closed(code, reason)

    def _closed(self, code, reason):
        self.open = False
        self.close_code, self.close_reason = code, reason
        self._shutdown()

    def _shutdown(self):
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None

    def _fill(self, deadline):
        """Reads more bytes into the buffer; False at the end of the connection."""
        if self._eof or self.sock is None:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise WsTimeout("nothing complete arrived in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(1 << 18)
        except socket.timeout:
            raise WsTimeout("nothing complete arrived in time")
        except (ConnectionResetError, ConnectionAbortedError):
            chunk = b""
        if not chunk:
            self._eof = True
            return False
        if self._pos and self._pos >= len(self._buf) // 2:
            del self._buf[:self._pos]
            self._pos = 0
        self._buf += chunk
        return True

    def _read_until(self, marker, deadline, limit):
        while marker not in self._buf:
            if len(self._buf) > limit:
                raise WsProtocolError("no %r within %d bytes" % (marker, limit))
            if not self._fill(deadline):
                raise WsProtocolError("connection ended during the handshake: %r" % bytes(self._buf))
        data = bytes(self._buf)
        self._buf = bytearray()
        return data

    def _read_body(self, deadline):
        """The body of a refused upgrade: by Content-Length, else until the connection ends
        (at most a second)."""
        length = self.headers.get("content-length")
        try:
            if length is not None:
                while len(self._buf) < int(length) and self._fill(deadline):
                    pass
                return bytes(self._buf[:int(length)])
            end = min(deadline, time.monotonic() + 1.0)
            while self._fill(end):
                pass
        except WsTimeout:
            pass
        return bytes(self._buf)

    def _next_frame(self, deadline):
        """(fin, opcode, payload) of the next frame, None at the end of the connection."""
        while True:
            frame = self._parse_frame()
            if frame is not None:
                return frame
            if not self._fill(deadline):
                if len(self._buf) > self._pos:
                    raise WsProtocolError("connection ended inside a frame")
                return None

    def _parse_frame(self):
        buf, pos = self._buf, self._pos
        avail = len(buf) - pos
        if avail < 2:
            return None
        b0, b1 = buf[pos], buf[pos + 1]
        fin, rsv, opcode = bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F
        if rsv:
            raise WsProtocolError("reserved bits set without an extension: 0x%02x" % b0)
        if b1 & 0x80:
            raise WsProtocolError("masked frame from the server")
        n, head = b1 & 0x7F, 2
        if n == 126:
            if avail < 4:
                return None
            n, head = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
        elif n == 127:
            if avail < 10:
                return None
            n, head = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
            if n >> 63:
                raise WsProtocolError("64-bit length with its top bit set")
        if opcode >= 0x8 and (n > 125 or not fin):
            raise WsProtocolError("control frame 0x%x that is fragmented or longer than 125 bytes" % opcode)
        if avail < head + n:
            return None
        payload = bytes(buf[pos + head:pos + head + n])
        self._pos = pos + head + n
        return fin, opcode, payload


class _StandInServer(ThreadingHTTPServer):
    # A backlog of 5 (http.server's) drops connections of a burst; they are retried only after a
    # second, past the service's time-outs.
    request_queue_size = 128
    daemon_threads = True


def serve_http(handler):
    """A ThreadingHTTPServer for the handler class on a free loopback port, served by a daemon
    thread; its port is server_address[1]. Ended by stop_http."""
    server = _StandInServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_http(server):
    server.shutdown()
    server.server_close()


class QuietHandler(BaseHTTPRequestHandler):
    """A request handler of a test's own server: no access lines, and reply for whole answers."""

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TcpRelay:
    """A loopback TCP relay to a server, that a test can cut (every connection closed and new
    ones refused) and restore, to make a dependency unusable without touching the server."""

    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, int(target_port))
        self.port = free_port()
        self._lock = threading.Lock()
        self._conns = []
        self._listener = None
        self.restore()

    def restore(self):
        with self._lock:
            if self._listener is not None:
                return
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", self.port))
            s.listen(64)
            self._listener = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def cut(self):
        with self._lock:
            listener, self._listener = self._listener, None
            conns, self._conns = self._conns, []
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    close = cut

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._listener is not listener:
                    client.close()
                    upstream.close()
                    return
                self._conns += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# --- the service's metrics --------------------------------------------------------------

_METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def metric_samples(text):
    """{(name, labels text): value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _METRIC_LINE.match(line)
        assert m, line
        out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def metric_value(text, name, **labels):
    want = "{" + ",".join('%s="%s"' % kv for kv in sorted(labels.items())) + "}" if labels else ""
    return metric_samples(text).get((name, want), 0.0)
