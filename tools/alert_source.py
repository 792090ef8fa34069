#!/usr/bin/python3
"""Alerts that come and go, for a real Prometheus to fire, and a record of what that Prometheus
answered.

  GET /metrics          the gauge vorn_bench_alert (value 93) of every occurrence firing now,
                        with its labels; Prometheus scrapes it (honor_labels) and its alerting
                        rules (one per alert name, "vorn_bench_alert{alertname=...} > 0") fire
  GET /api/..., /-/...  passed on to the Prometheus of --prometheus, its answer relayed; the
                        answers of /api/v1/alerts are recorded. When that Prometheus cannot be
                        reached the connection is dropped without an answer, as a stopped one
                        would refuse it.
  GET /_test/ready      200 once listening

The occurrences follow a timeline fixed by --epoch and --seed, so that a process stopped and
started again with the same two values goes on with the same ones: occurrence k starts at
epoch + k * spacing and fires for a life drawn between --life-min and --life-max seconds (from
the seed and k). Its labels: alertname one of five rule names, group "g<k>" (every occurrence
its own group, so that no two occurrences share the service's key of name, group and address),
instance "10.9.0.<1 + k mod hosts>:9100", and the usual userName, departmentName, severity,
metric, job.

Every answer of /api/v1/alerts relayed is recorded in --record (appended, one JSON line per
answer: {"t": time answered, "alerts": [[alertname, group, instance, activeAt], ...]}), so that
what Prometheus served can be compared with what the service stored.

Control endpoints (not recorded):

  GET  /_test/firing   the occurrences /metrics shows now, [[alertname, group, instance, start]]
  POST /_test/freeze   from now on the occurrences of this moment are shown, none starts or
                       ends any more (until the process stops)
  POST /_test/extra    {"life": S}: one more occurrence, besides the timeline, starting now and
                       firing S seconds (group "x<n>"; forgotten by a restart); answers its
                       [alertname, group, instance, start]

Usage: alert_source.py --port PORT --record FILE --prometheus URL [--epoch UNIX_TIME]
                       [--seed N] [--spacing S] [--life-min S] [--life-max S] [--hosts N]
"""

import json
import random
import sys
import threading
import time
import urllib.error
import urllib.request

import standin_http
from standin_http import json_reply, text_reply

NAMES = ("cpu-high", "mem-high", "disk-full", "load-high", "tcp-conn")
METRICS = ("cpu使用率", "内存使用率", "磁盘使用率", "系统负载", "TCP连接数")
LEVELS = ("紧急", "严重", "中等严重", "警告", "紧急")


def rfc3339_nano(t):
    ns = int(round(t * 1e9))
    sec, frac = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec)) + ".%09dZ" % frac


class Timeline:
    def __init__(self, args):
        self.epoch = args.epoch
        self.seed = args.seed
        self.spacing = args.spacing
        self.life_min = args.life_min
        self.life_max = args.life_max
        self.hosts = args.hosts
        self.lives = {}

    def life(self, k):
        if k not in self.lives:
            self.lives[k] = random.Random(self.seed * 1_000_003 + k).uniform(self.life_min, self.life_max)
        return self.lives[k]

    def firing(self, now):
        """The occurrences firing at now, as (k, start)."""
        if now < self.epoch:
            return []
        last = int((now - self.epoch) / self.spacing)
        first = max(0, int((now - self.epoch - self.life_max) / self.spacing) - 1)
        out = []
        for k in range(first, last + 1):
            start = self.epoch + k * self.spacing
            if start <= now < start + self.life(k):
                out.append((k, start))
        return out

    def alert(self, k, start):
        i = k % len(NAMES)
        return {"alertname": NAMES[i], "group": "g%d" % k, "userName": "alice", "departmentName": "ops",
                "instance": "10.9.0.%d:9100" % (1 + k % self.hosts), "job": "node",
                "severity": LEVELS[i], "metric": METRICS[i], "start": start}


def rules_document():
    """The alerting rules that turn the gauge into alerts, one per name (a rules file for the
    Prometheus that scrapes /metrics)."""
    out = ["groups:", "  - name: vorn-bench", "    interval: 1s", "    rules:"]
    for name in NAMES:
        out += ['      - alert: %s' % name,
                '        expr: vorn_bench_alert{alertname="%s"} > 0' % name,
                '        annotations:',
                '          description: "{{ $labels.metric }} 超过阈值"',
                '          summary: "{{ $labels.metric }}过高,请尽快处理!"']
    return "\n".join(out) + "\n"


class State:
    def __init__(self, args):
        self.timeline = Timeline(args)
        self.lock = threading.Lock()
        self.frozen = None  # the alerts answered once frozen
        self.extras = []    # (n, start, end) of occurrences added through /_test/extra
        self.record = open(args.record, "a", encoding="utf-8")
        self.upstream = args.prometheus.rstrip("/")

    def alerts(self):
        with self.lock:
            if self.frozen is not None:
                return self.frozen
            tl = self.timeline
            now = time.time()
            alerts = [tl.alert(k, start) for k, start in tl.firing(now)]
            for n, start, end in self.extras:
                if start <= now < end:
                    a = tl.alert(n, start)
                    a["group"] = "x%d" % n
                    alerts.append(a)
            return alerts

    def extra(self, life):
        now = time.time()
        with self.lock:
            n = len(self.extras)
            self.extras.append((n, now, now + life))
            a = self.timeline.alert(n, now)
        a["group"] = "x%d" % n
        return a

    def freeze(self):
        alerts = self.alerts()
        with self.lock:
            self.frozen = alerts
        return alerts


def summary(alerts):
    """Occurrences as [alertname, group, instance, activeAt or start]: Prometheus's alerts (with
    their labels) or the timeline's (flat)."""
    out = []
    for a in alerts:
        labels = a.get("labels", a)
        when = a["activeAt"] if "activeAt" in a else rfc3339_nano(a["start"])
        out.append([labels["alertname"], labels["group"], labels["instance"], when])
    return out


def label_value(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def exposition(alerts):
    lines = ["# TYPE vorn_bench_alert gauge"]
    for a in alerts:
        labels = ",".join('%s="%s"' % (k, label_value(v)) for k, v in sorted(a.items()) if k != "start")
        lines.append("vorn_bench_alert{%s} 93" % labels)
    return "\n".join(lines) + "\n"


class Handler(standin_http.Handler):
    name = "alert_source"

    def relay(self, url, body):
        """The request passed on to Prometheus; its answer, or None (the connection dropped) when
        Prometheus cannot be reached."""
        st = self.state
        target = st.upstream + url.path + ("?" + url.query if url.query else "")
        req = urllib.request.Request(target, data=body if self.command == "POST" else None, method=self.command)
        if self.headers.get("Content-Type"):
            req.add_header("Content-Type", self.headers["Content-Type"])
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                status, data, ctype = res.status, res.read(), res.headers.get("Content-Type", "")
        except urllib.error.HTTPError as err:
            status, data, ctype = err.code, err.read(), err.headers.get("Content-Type", "")
        except OSError:
            return None
        if url.path == "/api/v1/alerts" and status == 200:
            try:
                alerts = json.loads(data)["data"]["alerts"]
            except (ValueError, KeyError, TypeError):
                alerts = None
            if alerts is not None:
                with st.lock:
                    st.record.write(json.dumps({"t": time.time(), "alerts": summary(alerts)},
                                               ensure_ascii=False) + "\n")
                    st.record.flush()
        return status, data, ctype or standin_http.TEXT, None

    def route(self, url, body):
        st = self.state
        if url.path == "/metrics":
            return text_reply(200, exposition(st.alerts()))
        if url.path == "/_test/ready":
            return text_reply(200, "ready")
        if url.path == "/_test/firing":
            return json_reply(200, {"t": time.time(), "alerts": summary(st.alerts())})
        if url.path == "/_test/freeze" and self.command == "POST":
            return json_reply(200, {"t": time.time(), "alerts": summary(st.freeze())})
        if url.path == "/_test/extra" and self.command == "POST":
            life = float(json.loads(body or b"{}").get("life", 5))
            return json_reply(200, summary([st.extra(life)])[0])
        if url.path.startswith("/api/") or url.path.startswith("/-/"):
            return self.relay(url, body)
        return text_reply(404, "not found")


def main(argv=None):
    parser = standin_http.argument_parser("Alerts that come and go for a real Prometheus, and a record of "
                                          "what it answered.")
    parser.add_argument("--record", required=True, help="file the relayed alerts answers are appended to")
    parser.add_argument("--prometheus", required=True, help="the Prometheus passed on to (http://host:port)")
    parser.add_argument("--epoch", type=float, default=None, help="start of the timeline (default now)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--spacing", type=float, default=1.7, help="seconds between two new occurrences")
    parser.add_argument("--life-min", type=float, default=4.0)
    parser.add_argument("--life-max", type=float, default=40.0)
    parser.add_argument("--hosts", type=int, default=50)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    if args.epoch is None:
        args.epoch = time.time()
    return standin_http.serve(Handler, State(args), args)


if __name__ == "__main__":
    sys.exit(main())
