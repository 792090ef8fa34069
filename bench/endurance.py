#!/usr/bin/python3
"""The drivers of bench/faults.sh and bench/soak.sh, run once the environment is up
(bench/lib.sh start_monitor_env, which writes ENV.json):

  endurance.py faults ENV.json   load, the dependencies stopped and started in turn, checks
  endurance.py soak ENV.json     mixed load with configuration changes, resources sampled

Both print their figures and checks and exit 1 when a check fails.
"""

import calendar
import collections
import csv
import datetime
import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from zoneinfo import ZoneInfo

API = "/api/vorn-plugin-monitor"
CLIENT_TIMEOUT = 15.0          # a request unanswered this long counts as hung
PULL_PERIOD = 1.0              # monitor_server.pull_period of the service
RECOVERY_MARGIN = 3.0          # allowed beyond one pull period after a dependency returns
SHANGHAI = ZoneInfo("Asia/Shanghai")
KINDS = ("ok", "stale", "code400", "http502", "http503", "other", "timeout", "connerr")


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


# ---- the environment -------------------------------------------------------------------

class Env:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.__dict__.update(json.load(f))
        self.restarted_pids = os.path.join(self.work, "restarted.pids")

    def http(self, port, method, path, body=None, timeout=5.0):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
        with urllib.request.urlopen(req, timeout=timeout) as res:
            text = res.read().decode("utf-8")
        try:
            return json.loads(text)
        except ValueError:
            return text

    def psql(self, sql):
        out = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.pg["port"]), "-U", "postgres",
                              "-d", self.pg["db"], "-qAtX", "-F", "\t", "-c", sql],
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("psql: " + out.stderr.strip())
        return [line.split("\t") for line in out.stdout.splitlines() if line]

    def stack_cmd(self, action):
        subprocess.run(["bash", self.stack["sh"], action, self.stack["dir"]], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def redis_cli(self, *args):
        subprocess.run(["redis-cli", "-p", str(self.redis["port"]), "-a", self.redis["password"], "--no-auth-warning"]
                       + list(args), check=True, timeout=10, stdout=subprocess.DEVNULL)

    def spawn(self, cmd, logfile):
        """Starts a stand-in again; its id is kept for the cleanup of the calling script."""
        with open(logfile, "a") as out:
            p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        with open(self.restarted_pids, "a") as f:
            f.write("%d\n" % p.pid)
        return p.pid


def alive(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("State:"):
                    return "Z" not in line.split()[1]
    except OSError:
        return False
    return False


def stop_process(pid, timeout=10.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + timeout
    while alive(pid) and time.time() < deadline:
        time.sleep(0.05)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
        while alive(pid):
            time.sleep(0.05)
    # The port must be free before the stand-in starts again.
    time.sleep(0.2)


def wait_http(port, path, timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(("GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % path).encode())
                if s.recv(12).startswith(b"HTTP/1."):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("nothing answers on port %d" % port)


def resources(pid):
    """(VmRSS in kB, open descriptors, threads) of a live process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads


# ---- load ------------------------------------------------------------------------------

def classify(status, body, valid=None):
    """The kind of an answer: ok, stale (a success that lacks what a healthy answer carries, as
    told by valid), code400 (the envelope's failure), http502, http503 or other."""
    if status in (502, 503):
        return "http%d" % status
    if status != 200:
        return "other"
    try:
        doc = json.loads(body)
    except ValueError:
        return "other"
    if isinstance(doc, dict) and "code" in doc:
        kind = {200: "ok", 400: "code400"}.get(doc["code"], "other")
        return "stale" if kind == "ok" and valid is not None and not valid(doc) else kind
    # The targets document (a list) and Prometheus's own answers carry no envelope.
    if isinstance(doc, list) or (isinstance(doc, dict) and doc.get("status") == "success"):
        return "ok"
    return "other"


class Load:
    """Threads sending requests to the service, each on its kept connection, paced; every
    answer is recorded as (start, end, endpoint, kind, HTTP status)."""

    def __init__(self, port, endpoints, pace):
        self.port = port
        self.endpoints = endpoints   # [(name, method, path, headers, body or None, threads[, valid])]
        self.pace = pace
        self.records = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.closed_retries = 0        # kept connections found closed, asked again at once

    def start(self):
        for ep in self.endpoints:
            for i in range(ep[5]):
                t = threading.Thread(target=self.run, args=(ep, i), daemon=True)
                t.start()
                self.threads.append(t)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(CLIENT_TIMEOUT + 5)

    def one(self, conn, method, path, headers, body, valid=None):
        """One request; returns (connection to keep or None, kind, status)."""
        for attempt in (0, 1):
            reused = conn is not None
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
            try:
                conn.request(method, path, body=body, headers=headers)
                res = conn.getresponse()
                data = res.read()
                if res.will_close:
                    conn.close()
                    conn = None
                return conn, classify(res.status, data, valid), res.status
            except (socket.timeout, TimeoutError):
                conn.close()
                return None, "timeout", 0
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                conn.close()
                conn = None
                if reused and attempt == 0:
                    # A kept connection the server had closed: a client asks again on a new one.
                    with self.lock:
                        self.closed_retries += 1
                    continue
                return None, "connerr", 0
            except (OSError, http.client.HTTPException):
                conn.close()
                return None, "connerr", 0
        return None, "connerr", 0

    def run(self, ep, index):
        name, method, path, headers, body = ep[:5]
        valid = ep[6] if len(ep) > 6 else None
        conn = None
        time.sleep(random.uniform(0, self.pace))
        while not self.stopping.is_set():
            t0 = time.time()
            conn, kind, status = self.one(conn, method, path, headers, body, valid)
            t1 = time.time()
            with self.lock:
                self.records.append((t0, t1, name, kind, status))
            rest = self.pace - (t1 - t0)
            if rest > 0:
                self.stopping.wait(rest)

    def snapshot(self):
        with self.lock:
            return list(self.records)


class Liveness(threading.Thread):
    """Watches that the service's process stays alive."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.died_at = None
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            if not alive(self.pid):
                self.died_at = time.time()
                return
            self.stopping.wait(0.5)


def count_kinds(records):
    c = collections.Counter(r[3] for r in records)
    return {k: c.get(k, 0) for k in KINDS}


def kinds_text(counts):
    parts = ["%d %s" % (counts[k], k) for k in KINDS if counts.get(k)]
    return ", ".join(parts) if parts else "none"


def service_log_lines(env):
    """The service's log lines, the current file and its rotated followers."""
    base = env.svc["log"]
    directory, stem = os.path.split(base)
    lines = []
    try:
        names = sorted((n for n in os.listdir(directory) if n == stem or n.startswith(stem + ".")),
                       key=lambda n: os.stat(os.path.join(directory, n)).st_mtime)
    except OSError:
        return lines
    for n in names:
        with open(os.path.join(directory, n), encoding="utf-8", errors="replace") as f:
            lines.extend(f.read().splitlines())
    return lines


LOG_LINE = re.compile(r'^time="([0-9-]+ [0-9:]+)" level=(\w+) msg="(.*)"$')


def log_tail(env, size=1 << 20):
    """The last lines of the service's current log file."""
    try:
        with open(env.svc["log"], "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - size))
            return f.read().decode("utf-8", "replace").splitlines()[1:]
    except OSError:
        return []


def parse_log_line(line):
    """(Unix time, level, message) of a service log line, or None."""
    m = LOG_LINE.match(line)
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")), m.group(2), m.group(3)


# ---- alert occurrences ------------------------------------------------------------------

def local_text(active_at):
    """activeAt (RFC 3339 UTC) as the service stores it: Asia/Shanghai, fraction dropped."""
    sec = calendar.timegm(time.strptime(active_at[:19], "%Y-%m-%dT%H:%M:%S"))
    return datetime.datetime.fromtimestamp(sec, SHANGHAI).strftime("%Y-%m-%d %H:%M:%S")


def row_of(alert):
    name, group, instance, active_at = alert
    return (name, group, instance.split(":")[0], local_text(active_at))


def read_served(env):
    """Every occurrence Prometheus served to the service: its row (name, group, ip, local time)
    -> [first, last] time served. An occurrence is the service's: a key (name, group, ip) served
    in consecutive answers is one occurrence, with the activeAt of its first answer, even when
    a restart of Prometheus gave it a new activeAt in between."""
    served = {}
    current = {}    # key -> row of the occurrence open in the previous answer
    with open(env.source["record"], encoding="utf-8") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue  # a line cut short by a stop
            seen = {}
            for a in entry["alerts"]:
                row = row_of(a)
                seen[row[:3]] = current.get(row[:3], row)
            for row in seen.values():
                span = served.setdefault(row, [entry["t"], entry["t"]])
                span[1] = entry["t"]
            current = seen
    return served


def stored_rows(env):
    return [tuple(r) for r in env.psql(
        "SELECT alert_name, group_id, ip, alert_time, alert_end_time FROM alerts ORDER BY id")]


def wait_ingested(env, since, timeout=30.0):
    """Seconds from since until every occurrence of Prometheus's first answer at or after since
    that lists any is stored (by its key: a restart of Prometheus gives occurrences that go on a
    new activeAt), or None past timeout."""
    deadline = since + timeout
    first = None
    while first is None and time.time() < deadline:
        try:
            with open(env.source["record"], encoding="utf-8") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue
                    if entry["t"] >= since and entry["alerts"]:
                        first = entry
                        break
        except OSError:
            pass
        if first is None:
            time.sleep(0.1)
    if first is None:
        return None
    want = {row_of(a)[:3] for a in first["alerts"]}
    groups = ",".join("'%s'" % r[1] for r in want) or "''"
    while time.time() < deadline:
        try:
            have = {tuple(r) for r in env.psql(
                "SELECT alert_name, group_id, ip FROM alerts WHERE group_id IN (%s)" % groups)}
        except (RuntimeError, subprocess.TimeoutExpired):
            have = set()
        if want <= have:
            return time.time() - since
        time.sleep(0.1)
    return None


# ---- faults -----------------------------------------------------------------------------

OP_STATE = "安装中"


def set_op_state(env):
    """An operation state of host 1 in Redis, which GET /hosts/lists shows beside the host."""
    value = json.dumps({"Time": datetime.datetime.now().astimezone().isoformat(), "Status": OP_STATE},
                       ensure_ascii=False)
    env.redis_cli("SET", "monitor:id-1", value)


def shows_op_state(doc):
    data = doc.get("data")
    return isinstance(data, list) and any(isinstance(h, dict) and h.get("hostId") == 1 and
                                          h.get("monitorAgentStatus") == OP_STATE for h in data)


def watch_config_change(env, since, out, timeout=60.0):
    """After the center's return with a changed document published: seconds until the service
    listens again (a long poll held by the center) and until it applied the change; then the
    log level goes back to info."""
    port = env.nacos["port"]
    deadline = since + timeout
    while time.time() < deadline and "listening" not in out:
        try:
            if env.http(port, "GET", "/_test/listeners"):
                out["listening"] = time.time() - since
        except OSError:
            pass
        time.sleep(0.1)
    # Applied: the level is debug, so the reload's own debug line shows.
    while time.time() < deadline:
        if any(level == "debug" and "log config hot-reload success" in m and t >= int(since)
               for t, level, m in filter(None, map(parse_log_line, log_tail(env)))):
            out["applied"] = time.time() - since
            break
        time.sleep(0.25)
    try:
        publish_log_section(env, "info")
    except OSError:
        pass


class Faults:
    def __init__(self, env):
        self.env = env
        self.pids = {"nacos": env.nacos["pid"], "gateway": env.gateway["pid"]}

    def restart(self, which, ready_path):
        conf = getattr(self.env, which)
        self.pids[which] = self.env.spawn(conf["cmd"], conf["log"])
        wait_http(conf["port"], ready_path)

    # Each pair stops a dependency and brings it back.
    def pg_down(self):
        self.env.stack_cmd("pg-stop")

    def pg_up(self):
        self.env.stack_cmd("pg-start")

    def redis_down(self):
        self.env.stack_cmd("redis-stop")

    def redis_up(self):
        self.env.stack_cmd("redis-start")
        # This Redis keeps nothing over a restart; a real one would have kept the state.
        set_op_state(self.env)

    def prometheus(self, action):
        subprocess.run([os.path.join(self.env.root, "tools", "bin", "systemctl"), action, "prometheus"],
                       env=dict(os.environ, VORN_PROM_CTL_DIR=self.env.prom["dir"]), check=True, timeout=30)

    def prometheus_down(self):
        self.prometheus("stop")

    def prometheus_up(self):
        self.prometheus("start")
        wait_http(self.env.prom["port"], "/-/ready", timeout=30)

    def nacos_down(self):
        # What a real center keeps over a restart: its documents and persistent instances.
        env = self.env
        self.configs = env.http(env.nacos["port"], "GET", "/_test/configs")
        self.instances = env.http(env.nacos["port"], "GET", "/_test/instances")
        self.preload = os.path.join(env.work, "nacos-preload.json")
        with open(self.preload, "w", encoding="utf-8") as f:
            json.dump(self.configs, f)
        stop_process(self.pids["nacos"])

    def nacos_up(self):
        env = self.env
        self.nacos_back = None
        self.pids["nacos"] = env.spawn(env.nacos["cmd"] + ["--preload", self.preload], env.nacos["log"])
        wait_http(env.nacos["port"], "/_test/configs")
        for i in self.instances:
            params = {"serviceName": i["service"], "groupName": i["groupName"], "ip": i["ip"], "port": i["port"],
                      "clusterName": i["clusterName"], "namespaceId": i["namespaceId"], "weight": i["weight"],
                      "healthy": str(i["healthy"]).lower(), "enabled": str(i["enabled"]).lower(),
                      "ephemeral": str(i["ephemeral"]).lower(), "metadata": json.dumps(i["metadata"])}
            env.http(env.nacos["port"], "POST", "/nacos/v1/ns/instance?" + urllib.parse.urlencode(params))
        # A change published at the return: when the service listens again and fetches it.
        self.nacos_change = {}
        t_back = time.time()
        publish_log_section(env, "debug")
        self.nacos_watch = threading.Thread(target=watch_config_change, args=(env, t_back, self.nacos_change),
                                            daemon=True)
        self.nacos_watch.start()

    def gateway_down(self):
        stop_process(self.pids["gateway"])

    def gateway_up(self):
        self.restart("gateway", "/_test/state")

    def hang_on(self):
        self.env.http(self.env.gateway["port"], "POST", "/_test/failure", {"path": "*", "mode": "hang"})

    def hang_off(self):
        self.env.http(self.env.gateway["port"], "POST", "/_test/failure/clear", {})


FAULTS = (
    ("postgresql", "pg_down", "pg_up"),
    ("redis", "redis_down", "redis_up"),
    ("prometheus", "prometheus_down", "prometheus_up"),
    ("config center", "nacos_down", "nacos_up"),
    ("gateway", "gateway_down", "gateway_up"),
    ("gateway hang", "hang_on", "hang_off"),
)


def run_faults(env):
    outage = float(os.environ.get("OUTAGE", "15"))
    pause = float(os.environ.get("RECOVERY", "15"))
    token = env.gateway["token"]
    auth = {"authToken": token}
    endpoints = [
        ("alert/list", "GET", API + "/alert/list?page=1&size=10", auth, None, 4),
        # With the operation state of host 1 that Redis holds ("stale" without it).
        ("hosts/lists", "GET", API + "/hosts/lists?page=1&size=10", auth, None, 2, shows_op_state),
        ("monitor/targets", "GET", API + "/monitor/targets", {}, None, 3),
        ("monitor/query", "GET", API + "/monitor/query?query=up", {}, None, 3),
    ]
    names = [e[0] for e in endpoints]
    set_op_state(env)
    pid = env.svc["pid"]
    res_start = resources(pid)
    live = Liveness(pid)
    live.start()
    load = Load(env.svc["port"], endpoints, pace=0.02)
    faults = Faults(env)
    segments = []   # (name, start, end)
    events = []     # (fault, down at, back at, ingestion recovery thread result)
    t_begin = time.time()
    load.start()
    log("load started: %s" % ", ".join("%s x%d" % (e[0], e[5]) for e in endpoints))
    time.sleep(outage)
    segments.append(("baseline", t_begin, time.time()))
    extras = []     # (fault, row of an occurrence that began and ended within its outage)
    for name, down, up in FAULTS:
        t_down = time.time()
        getattr(faults, down)()
        log("%s: down (took %.1f s)" % (name, time.time() - t_down))
        if name != "prometheus":
            # An alert that fires for a few seconds while the dependency is away (Prometheus,
            # away, sees none).
            time.sleep(1.0)
            extra = env.http(env.source["port"], "POST", "/_test/extra", {"life": min(6.0, outage / 2)})
            extras.append((name, row_of(extra)))
        time.sleep(max(0.0, outage - (time.time() - t_down)))
        t_up0 = time.time()
        getattr(faults, up)()
        t_back = time.time()
        log("%s: back (took %.1f s), %.1f s away" % (name, t_back - t_up0, t_back - t_down))
        segments.append((name + " down", t_down, t_back))
        ingest = {}
        th = threading.Thread(target=lambda d=ingest, s=t_back: d.update(delay=wait_ingested(env, s)), daemon=True)
        th.start()
        time.sleep(pause)
        th.join(30)
        segments.append((name + " after", t_back, time.time()))
        events.append((name, t_down, t_back, time.time(), ingest.get("delay")))
    load.stop()
    t_end = time.time()
    log("load stopped after %.0f s; %d requests, %d kept connections found closed and asked again"
        % (t_end - t_begin, len(load.records), load.closed_retries))

    # Quiet period: the source shows the occurrences of this moment from now on; once Prometheus
    # has scraped and evaluated that, the service must hold exactly its alerts open (by key)
    # and every other occurrence closed.
    frozen_at = env.http(env.source["port"], "POST", "/_test/freeze")["t"]
    time.sleep(3.0)
    frozen = env.http(env.prom["port"], "GET", "/api/v1/alerts")["data"]["alerts"]
    frozen_rows = {(a["labels"]["alertname"], a["labels"]["group"], a["labels"]["instance"].split(":")[0])
                   for a in frozen}
    settled = None
    deadline = time.time() + 20
    while time.time() < deadline:
        rows = stored_rows(env)
        open_rows = {tuple(r[:3]) for r in rows if r[4] == ""}
        if open_rows == frozen_rows:
            settled = time.time() - frozen_at
            break
        time.sleep(0.25)
    time.sleep(2 * PULL_PERIOD)
    rows = stored_rows(env)
    live.stopping.set()
    res_end = resources(pid) if alive(pid) else None

    checks = []

    def check(ok, text):
        checks.append((ok, text))

    # The service's process.
    check(live.died_at is None and alive(pid),
          "the service stayed alive throughout (pid %d)" % pid if live.died_at is None else
          "the service died at %s" % time.strftime("%H:%M:%S", time.localtime(live.died_at)))

    # Answers by kind, per segment and endpoint.
    records = load.snapshot()
    print()
    print("answers by kind (segment: endpoint counts; max latency)")
    clock = lambda t: time.strftime("%H:%M:%S", time.localtime(t))
    for seg, a, b in segments:
        print("  %s, %s to %s (%.1f s)" % (seg, clock(a), clock(b), b - a))
        for n in names:
            rs = [r for r in records if r[2] == n and a <= r[0] < b]
            lat = max((r[1] - r[0] for r in rs), default=0.0)
            print("    %-16s %s; max %.2f s" % (n, kinds_text(count_kinds(rs)), lat))
    total = count_kinds(records)
    print("  all: %s" % kinds_text(total))
    others = collections.Counter((r[2], r[4]) for r in records if r[3] == "other")
    if others:
        print("  other answers: %s" % ", ".join("%s HTTP %d x%d" % (n, s, c) for (n, s), c in others.items()))
    check(total["timeout"] == 0, "no request hung past %.0f s (%d did)" % (CLIENT_TIMEOUT, total["timeout"]))
    check(total["connerr"] == 0, "no connection error (%d)" % total["connerr"])
    baseline = [r for r in records if segments[0][1] <= r[0] < segments[0][2]]
    check(all(r[3] == "ok" for r in baseline), "every answer of the baseline a success (%s)"
          % kinds_text(count_kinds(baseline)))

    # Back to normal after each return.
    limit = PULL_PERIOD + RECOVERY_MARGIN
    print()
    print("recovery after each return (first success of a request sent after it; ingestion: every "
          "alert of Prometheus's first answer after it stored); limit %.1f s" % limit)
    for (name, t_down, t_back, t_next, ingest) in events:
        parts = []
        worst = 0.0
        for n in names:
            after = sorted((r for r in records if r[2] == n and r[0] >= t_back), key=lambda r: r[0])
            first_ok = next((r for r in after if r[3] == "ok"), None)
            if first_ok is None:
                parts.append("%s never" % n)
                worst = float("inf")
                continue
            delay = first_ok[1] - t_back
            worst = max(worst, delay)
            # Requests sent after the return that did not succeed, with when they were sent and
            # answered (seconds after the return).
            bad = [r for r in after if r[3] != "ok" and r[1] < t_next]
            parts.append("%s %.2f s%s" % (n, delay, " (%d sent after it failed: %s)" % (len(bad), ", ".join(
                "%s sent +%.3f answered +%.3f" % (r[3], r[0] - t_back, r[1] - t_back) for r in bad[:3]))
                if bad else ""))
        ing = "never" if ingest is None else "%.2f s" % ingest
        print("  %-14s %s; ingestion %s" % (name, ", ".join(parts), ing))
        check(worst <= limit, "%s: every endpoint answered successfully within %.1f s of the return (%s)"
              % (name, limit, "worst %.2f s" % worst if worst != float("inf") else "one never did"))
        check(ingest is not None and ingest <= limit, "%s: alerts ingested again within %.1f s (%s)"
              % (name, limit, ing))

    # The configuration center: a change published at its return.
    faults.nacos_watch.join(60)
    change = faults.nacos_change
    fig = lambda k: "%.1f s" % change[k] if k in change else "not within 60 s"
    print("  config center: a change of the remote document published at the return: the service listened "
          "again after %s, applied the change after %s" % (fig("listening"), fig("applied")))
    check(change.get("applied", float("inf")) <= limit, "config center: a change published at the return "
          "applied within %.1f s (%s)" % (limit, fig("applied")))

    # Occurrences.
    served = read_served(env)
    stored = collections.Counter(r[:4] for r in rows)
    missing = sorted(set(served) - set(stored), key=lambda r: served[r][0])
    unexpected = sorted(set(stored) - set(served))
    dup_rows = {r: c for r, c in stored.items() if c > 1}
    open_keys = collections.Counter(r[:3] for r in rows if r[4] == "")
    dup_open = {k: c for k, c in open_keys.items() if c > 1}
    pg = next(e for e in events if e[0] == "postgresql")
    print()
    print("alert occurrences: %d served, %d stored rows, %d still firing at the end" %
          (len(served), len(rows), len(frozen_rows)))
    in_pg = [r for r in missing if pg[1] <= served[r][0] and served[r][1] <= pg[2]]
    for r in missing:
        a, b = served[r]
        print("  missing: %s, served %s to %s%s" % (" | ".join(r), time.strftime("%H:%M:%S", time.localtime(a)),
              time.strftime("%H:%M:%S", time.localtime(b)), " (only while PostgreSQL was down)" if r in in_pg else ""))
    for r in unexpected[:10]:
        print("  stored but never served: %s" % " | ".join(r))
    # The extra occurrences by key: Prometheus's activeAt is its evaluation's time, not the source's.
    stored_keys = {r[:3] for r in stored}
    served_keys = {r[:3] for r in served}
    print("  an occurrence that began and ended within each outage: %s" % ", ".join(
        "%s %s" % (f, "stored" if r[:3] in stored_keys else "missing" if r[:3] in served_keys else "never served")
        for f, r in extras))
    check(not missing, "every served occurrence stored (%d missing, %d of them served only while PostgreSQL "
          "was down)" % (len(missing), len(in_pg)))
    check(not unexpected, "no stored occurrence that was never served (%d)" % len(unexpected))
    check(not dup_rows, "every occurrence stored once (%d stored more than once)" % len(dup_rows))
    check(not dup_open, "no duplicate open occurrence (%d)" % len(dup_open))
    check(settled is not None, "after the alerts stopped changing, exactly Prometheus's alerts open and every "
          "other occurrence closed (%s)" % ("after %.1f s" % settled if settled is not None else "not within 20 s"))
    # How long after its last answer an ended occurrence was closed (the end time is whole seconds).
    lags = []
    for r in rows:
        key = r[:4]
        if r[4] and key in served:
            # The service writes the end time in the machine's own zone (the start in Asia/Shanghai).
            end = time.mktime(time.strptime(r[4], "%Y-%m-%d %H:%M:%S"))
            lags.append((end - served[key][1], key))
    if lags:
        lags.sort()
        print("  closed after the last answer that served them: median %.0f s, max %.0f s (%s)"
              % (lags[len(lags) // 2][0], lags[-1][0], " | ".join(lags[-1][1])))
        # Those that ended while the database and Prometheus were there (the end time has whole
        # seconds, the last answer is up to a pull period before the end).
        away = [(e[1], e[2]) for e in events if e[0] in ("postgresql", "prometheus")]
        calm = [l for l in lags if not any(a - 1 <= served[l[1]][1] <= b + 1 for a, b in away)]
        if calm:
            print("  of those that ended outside the database's and Prometheus's outages (%d): max %.0f s"
                  % (len(calm), calm[-1][0]))

    # The service's error lines per segment.
    lines = [p for p in map(parse_log_line, service_log_lines(env)) if p]
    print()
    print("service log: error lines per segment (first distinct messages)")
    for seg, a, b in segments:
        # Whole seconds: a line of the second a fault began goes with that fault.
        errs = [m for t, level, m in lines if level == "error" and int(a) <= t < int(b)]
        if not errs:
            continue
        seen = []
        for m in errs:
            if not any(m[:50] == x[:50] for x in seen):
                seen.append(m[:200])
        print("  %-22s %d: %s" % (seg, len(errs), " || ".join(seen[:4])))
    print()
    if res_end:
        print("service resources: RSS %d -> %d kB, descriptors %d -> %d, threads %d -> %d"
              % (res_start[0], res_end[0], res_start[1], res_end[1], res_start[2], res_end[2]))
    failed = [t for ok, t in checks if not ok]
    for ok, text in checks:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    print()
    print("faults: %s (%d checks, %d failed)" % ("FAIL" if failed else "PASS", len(checks), len(failed)))
    return 1 if failed else 0


# ---- soak -------------------------------------------------------------------------------

def publish_log_section(env, level, max_file=0, max_size=0):
    """Publishes the remote document anew with its log section changed, as an operator would."""
    configs = env.http(env.nacos["port"], "GET", "/_test/configs")
    key = "vorn-monitor@@DEFAULT_GROUP"
    doc = configs[key]["content"]
    lines = [l for l in doc.splitlines() if not l.startswith("log:")]
    section = "level: %s, driver: file, path: ./log/vorn-monitor.log" % level
    if max_file:
        section += ", max_file: %d" % max_file
    if max_size:
        section += ", max_size: %d" % max_size
    lines.insert(0, "log: {%s}" % section)
    env.http(env.nacos["port"], "POST", "/_test/config",
             {"dataId": "vorn-monitor", "group": "DEFAULT_GROUP", "content": "\n".join(lines) + "\n", "type": "yaml"})


def rule_cycle(env, load, user_header, n):
    """Adds a rule on one host and deletes it again, both recorded as answers."""
    headers = {"Content-Type": "application/json", "authToken": env.gateway["token"], "currentIp": "127.0.0.1",
               "user": user_header}
    body = json.dumps({"alertName": "soak-%d" % n, "desc": "", "metrics": "cpu使用率", "threshold": "90",
                       "duration": "60", "severity": "紧急", "alertTargets": [{"ip": "10.9.0.1", "hostId": 1}]})

    def call(name, method, path, data):
        t0 = time.time()
        conn, kind, status = load.one(None, method, path, headers, data)
        if conn is not None:
            conn.close()
        with load.lock:
            load.records.append((t0, time.time(), name, kind, status))

    call("alert/add", "POST", API + "/alert/add", body.encode())
    for (rid,) in env.psql("SELECT id FROM rules WHERE alert_name = 'soak-%d'" % n):
        call("alert/delete", "GET", API + "/alert/delete?id=%s" % rid, None)


def run_soak(env):
    duration = float(os.environ.get("DURATION", "1800"))
    interval = float(os.environ.get("SAMPLE", "10"))
    out_csv = os.environ["SOAK_CSV"]
    out_png = os.environ["SOAK_PNG"]
    token = env.gateway["token"]
    auth = {"authToken": token}
    waiting = urllib.parse.quote("待处理")
    endpoints = [
        ("alert/list", "GET", API + "/alert/list?page=1&size=10", auth, None, 2),
        ("alert/list search", "GET", API + "/alert/list?search=true&state=%s&page=1&size=10" % waiting, auth, None, 1),
        ("hosts/lists", "GET", API + "/hosts/lists?page=1&size=10", auth, None, 1),
        ("hosts/batches", "GET", API + "/hosts/batches", auth, None, 1),
        ("monitor/targets", "GET", API + "/monitor/targets", {}, None, 2),
        ("monitor/query", "GET", API + "/monitor/query?query=up", {}, None, 2),
        ("alert/metrics", "GET", API + "/alert/metrics", {}, None, 1),
    ]
    pid = env.svc["pid"]
    user = urllib.parse.quote(json.dumps({"userId": 1, "userName": "alice", "departmentId": 1,
                                          "departmentName": "ops"}))
    live = Liveness(pid)
    live.start()
    load = Load(env.svc["port"], endpoints, pace=0.25)
    samples = []      # (seconds since start, rss kB, fds, threads, requests so far)
    publishes = []
    t0 = time.time()
    load.start()
    log("soak for %.0f s: %s; a sample every %.0f s, the log section published every minute, a rule "
        "added and deleted every two minutes" % (duration, ", ".join("%s x%d" % (e[0], e[5]) for e in endpoints),
                                                   interval))
    next_sample = t0
    next_publish = t0 + 60
    next_rule = t0 + 90
    n_pub = n_rule = 0
    while True:
        now = time.time()
        if now >= t0 + duration + 0.5 or not alive(pid):
            break
        if now >= next_sample:
            try:
                rss, fds, threads = resources(pid)
            except OSError:
                break
            with load.lock:
                nreq = len(load.records)
            samples.append((round(now - t0, 1), rss, fds, threads, nreq))
            next_sample += interval
            if len(samples) % 30 == 1:
                log("t=%4.0f s  RSS %d kB  fds %d  threads %d  requests %d" % (now - t0, rss, fds, threads, nreq))
        if now >= next_publish:
            n_pub += 1
            level = "debug" if n_pub % 2 else "info"
            max_file = 3 if n_pub % 2 else 5
            try:
                publish_log_section(env, level, max_file, 1048576)
                publishes.append((now - t0, level, max_file))
            except OSError as err:
                log("publishing the configuration failed: %s" % err)
            next_publish += 60
        if now >= next_rule:
            n_rule += 1
            threading.Thread(target=rule_cycle, args=(env, load, user, n_rule), daemon=True).start()
            next_rule += 120
        time.sleep(max(0.05, min(next_sample, next_publish, next_rule) - time.time()))
    load.stop()
    live.stopping.set()
    records = load.snapshot()

    with open(out_csv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["seconds", "rss_kb", "fds", "threads", "requests"])
        w.writerows(samples)

    checks = []

    def check(ok, text):
        checks.append((ok, text))

    check(live.died_at is None and alive(pid), "the service stayed alive throughout (pid %d)" % pid)
    span = samples[-1][0] if samples else 0
    check(span >= duration - interval, "samples cover the run (%.0f of %.0f s)" % (span, duration))
    # Warm-up: the first sixth; the first window the next third, the last window the last third
    # (with 30 minutes: 5 minutes, then minutes 5-15 against minutes 20-30).
    warm = duration / 6
    first = [s for s in samples if warm <= s[0] < warm + duration / 3]
    last = [s for s in samples if s[0] >= duration - duration / 3]
    flat = {}
    if first and last:
        for i, (name, rule) in enumerate((("RSS", "ratio"), ("descriptors", 4), ("threads", 2)), start=1):
            a = max(s[i] for s in first)
            b = max(s[i] for s in last)
            if rule == "ratio":
                ok = b <= a * 1.10
                text = "%s flat: last third's max %d kB vs first window's max %d kB (%+.1f %%, at most +10 %%)" % (
                    name, b, a, (b / a - 1) * 100)
            else:
                ok = b <= a + rule
                text = "%s flat: last third's max %d vs first window's max %d (at most +%d)" % (name, b, a, rule)
            flat[name] = (a, b)
            check(ok, text)
    else:
        check(False, "enough samples for the flatness checks")

    print()
    print("answers by endpoint:")
    for name in [e[0] for e in endpoints] + ["alert/add", "alert/delete"]:
        rs = [r for r in records if r[2] == name]
        if not rs:
            continue
        lat = sorted(r[1] - r[0] for r in rs)
        print("  %-18s %s; p50 %.1f ms, p99 %.1f ms, max %.0f ms" % (
            name, kinds_text(count_kinds(rs)), lat[len(lat) // 2] * 1e3, lat[int(len(lat) * 0.99)] * 1e3,
            lat[-1] * 1e3))
    total = count_kinds(records)
    others = collections.Counter((r[2], r[4]) for r in records if r[3] != "ok")
    if others:
        print("  not successes: %s" % ", ".join("%s HTTP %d x%d" % (n, s, c) for (n, s), c in others.items()))
    # Each rule change restarts Prometheus: until it answers again the query proxy can only say
    # 502 (503 while Prometheus starts). Those answers, within 10 s of a change's answer, are
    # expected; any other failure is not.
    changes = [(r[0], r[1] + 10.0) for r in records if r[2] in ("alert/add", "alert/delete")]
    restarting = [r for r in records if r[3] != "ok" and r[2] == "monitor/query" and r[4] in (502, 503)
                  and any(a <= r[0] <= b for a, b in changes)]
    check(total["ok"] + len(restarting) == len(records),
          "every answer a success but the query proxy's while a rule change restarted Prometheus (%d requests: "
          "%s; %d of the query proxy during the restarts)" % (len(records), kinds_text(total), len(restarting)))
    print("configuration published %d times; log files at the end: %d (max_file %d)" % (
        len(publishes), len([n for n in os.listdir(os.path.dirname(env.svc["log"]))]),
        publishes[-1][2] if publishes else 0))
    if samples:
        s0 = next((s for s in samples if s[0] >= warm), samples[0])
        print("start (t=%.0f s): RSS %d kB, %d descriptors, %d threads; after warm-up (t=%.0f s): RSS %d kB, "
              "%d descriptors, %d threads; end (t=%.0f s): RSS %d kB, %d descriptors, %d threads; overall max "
              "RSS %d kB, %d descriptors, %d threads" % (
                  samples[0][0], samples[0][1], samples[0][2], samples[0][3], s0[0], s0[1], s0[2], s0[3],
                  samples[-1][0], samples[-1][1], samples[-1][2], samples[-1][3],
                  max(s[1] for s in samples), max(s[2] for s in samples), max(s[3] for s in samples)))
    draw_png(samples, out_png, duration, warm, publishes)
    print("samples: %s; curves: %s" % (out_csv, out_png))
    failed = [t for ok, t in checks if not ok]
    print()
    for ok, text in checks:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    print()
    print("soak: %s (%d checks, %d failed)" % ("FAIL" if failed else "PASS", len(checks), len(failed)))
    return 1 if failed else 0


def draw_png(samples, path, duration, warm, publishes):
    """Three stacked curves (RSS, descriptors, threads) over minutes, the warm-up shaded and the
    two compared windows marked."""
    from PIL import Image, ImageDraw, ImageFont
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13)
        small = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 11)
    except OSError:
        font = small = ImageFont.load_default()
    W, PH, L, R, T, GAP = 960, 200, 80, 20, 40, 46
    H = T + 3 * PH + 2 * GAP + 50
    img = Image.new("RGB", (W, H), "white")
    d = ImageDraw.Draw(img)
    d.text((L, 10), "soak: %d samples over %.0f min (shaded: warm-up; boxes: the compared windows)"
           % (len(samples), duration / 60), fill="black", font=font)
    series = (("resident memory (MB)", 1, lambda v: v / 1024.0, (31, 119, 180)),
              ("open descriptors", 2, float, (214, 39, 40)),
              ("threads", 3, float, (44, 160, 44)))
    x_max = max(duration, samples[-1][0] if samples else 1) / 60.0

    def xpix(minutes):
        return L + (W - L - R) * minutes / x_max

    for p, (title, idx, conv, colour) in enumerate(series):
        top = T + p * (PH + GAP)
        bottom = top + PH
        vals = [conv(s[idx]) for s in samples] or [0.0]
        lo, hi = min(vals), max(vals)
        if hi - lo < 1e-9:
            lo, hi = lo - 1, hi + 1
        pad = (hi - lo) * 0.15
        lo, hi = max(0.0, lo - pad), hi + pad

        def ypix(v):
            return bottom - (PH * (v - lo) / (hi - lo))

        d.rectangle([xpix(0), top, xpix(warm / 60), bottom], fill=(235, 235, 235))
        for a, b in ((warm, warm + duration / 3), (duration - duration / 3, duration)):
            d.rectangle([xpix(a / 60), top + 1, xpix(b / 60), bottom - 1], outline=(150, 150, 150))
        d.rectangle([L, top, W - R, bottom], outline="black")
        for i in range(5):
            v = lo + (hi - lo) * i / 4
            y = ypix(v)
            d.line([L, y, W - R, y], fill=(220, 220, 220))
            d.text((L - 8, y), ("%.1f" % v) if hi - lo < 20 else ("%.0f" % v), fill="black", font=small, anchor="rm")
        step = 5 if x_max > 20 else 1
        m = 0
        while m <= x_max + 1e-9:
            d.line([xpix(m), bottom, xpix(m), bottom + 4], fill="black")
            d.text((xpix(m), bottom + 6), "%d" % m, fill="black", font=small, anchor="mt")
            m += step
        d.text((L + 6, top + 4), title, fill=colour, font=font)
        pts = [(xpix(s[0] / 60), ypix(conv(s[idx]))) for s in samples]
        if len(pts) > 1:
            d.line(pts, fill=colour, width=2)
    d.text(((L + W - R) / 2, H - 18), "minutes since the start of the load", fill="black", font=font, anchor="mm")
    img.save(path)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("faults", "soak"):
        print(__doc__)
        return 2
    env = Env(argv[2])
    return run_faults(env) if argv[1] == "faults" else run_soak(env)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
