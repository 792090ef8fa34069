"""Notifications through the real Alertmanager of the test stack, and confirmation as
acknowledgement: a confirmed occurrence is silenced there (exactly that alert), and the silence
is expired when the occurrence ends or is completed."""

import datetime
import http.client
import http.server
import json
import os
import random
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from urllib.parse import quote

import pytest

from harness import API, free_port, psql, wait_for
from test_prometheus import SERVICE_MANAGER_DIR, Prometheus, _answers, add_host, add_rule, clean_tables

AM_PORT = int(os.environ.get("VORN_AM_PORT", "0"))
# The stack's Alertmanager remembers what it notified (per alert group, for an hour): every run
# of this file names its alerts anew, so that a second run in the same stack is notified too.
RUN = "%06x" % random.randrange(16 ** 6)
AM_ONE, AM_END, AM_DOWN, AM_TWO, AM_V6, AM_REFUSED, AM_LOST, AM_LEFT, AM_SWEEP, AM_BUSY = (
    "%s-%s" % (name, RUN) for name in ("am-one", "am-end", "am-down", "am-two", "am-v6", "am-refused", "am-lost",
                                       "am-left", "am-sweep", "am-busy"))
WEBHOOK_PORT = int(os.environ.get("VORN_WEBHOOK_PORT", "0"))
STACK = [os.environ.get("VORN_STACK_SH", ""), os.environ.get("VORN_STACK_DIR", "")]


def am(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (AM_PORT, path), data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        text = r.read()
        return json.loads(text) if text else None


def silences_of(alertname):
    """The silences that are not expired and select alertname."""
    found = am("GET", "/api/v2/silences?" + urllib.parse.urlencode({"filter": 'alertname="%s"' % alertname}))
    return [s for s in found if s["status"]["state"] != "expired"]


def am_alert(alertname, instance):
    found = am("GET", "/api/v2/alerts?" + urllib.parse.urlencode(
        [("filter", 'alertname="%s"' % alertname), ("filter", 'instance="%s"' % instance)]))
    return found[0] if found else None


def notified(path, alertname, instance):
    with urllib.request.urlopen("http://127.0.0.1:%d/_test/received?path=%s" % (WEBHOOK_PORT, path),
                                timeout=5) as r:
        items = json.loads(r.read())
    return [i for i in items if i["status"] == "firing" and any(
        a.get("alertname") == alertname and a.get("instance") == instance for a in i["alerts"])]


def user_header(name):
    return {"user": quote(json.dumps({"userId": 9, "userName": name, "departmentId": 1, "departmentName": "ops"}))}


def confirm(svc, ids, state="已确认", user="bob"):
    start = time.monotonic()
    r = svc.request("POST", API + "/alert/updateState", body={"ids": ids, "state": state}, headers=user_header(user))
    return r, time.monotonic() - start


def stored_silence(occurrence):
    """The silence id stored with the occurrence once made (not a claim)."""
    value = psql("SELECT coalesce(silence_id, '') FROM alerts WHERE id = %d" % occurrence)
    return value if value and not value.startswith("pending:") else None


def open_occurrence(alertname, ip):
    row = psql("SELECT id FROM alerts WHERE alert_name = '%s' AND ip = '%s' AND alert_end_time = ''"
               % (alertname, ip))
    return int(row) if row else None


@pytest.fixture
def exporters(tmp_path):
    """Node exporters on 127.0.0.1:9100 and 127.0.0.2:9100: two hosts that fire."""
    procs = []
    for ip in ("127.0.0.1", "127.0.0.2"):
        procs.append(subprocess.Popen(
            ["prometheus-node-exporter", "--web.listen-address=%s:9100" % ip],
            stdout=subprocess.DEVNULL, stderr=open(tmp_path / ("node-exporter-%s.log" % ip), "wb"),
            start_new_session=True))
    for ip in ("127.0.0.1", "127.0.0.2"):
        wait_for(lambda: _answers("http://%s:9100/metrics" % ip), 10, message="node exporter on " + ip)
    yield
    for p in procs:
        p.kill()
        p.wait()


@pytest.fixture
def exporter_v6(tmp_path):
    """A node exporter on [::1]:9100: a host known by its IPv6 address."""
    proc = subprocess.Popen(["prometheus-node-exporter", "--web.listen-address=[::1]:9100"],
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "node-exporter-v6.log", "wb"),
                            start_new_session=True)
    wait_for(lambda: _answers("http://[::1]:9100/metrics"), 10, message="node exporter on [::1]")
    yield
    proc.kill()
    proc.wait()


def forget_earlier_runs():
    """The stack's Alertmanager and webhook stand-in outlive a test (and a run of the suite):
    the silences of earlier tests are expired and the notifications they caused forgotten."""
    for s in am("GET", "/api/v2/silences"):
        if s["status"]["state"] != "expired":
            am("DELETE", "/api/v2/silence/" + s["id"])
    req = urllib.request.Request("http://127.0.0.1:%d/_test/reset" % WEBHOOK_PORT, data=b"", method="POST")
    urllib.request.urlopen(req, timeout=5).read()


@pytest.fixture
def alerting(tmp_path, service, exporters):
    """A Prometheus of its own that sends its alerts to the stack's Alertmanager, and a factory
    of services (pull period 1 s) pointed at both."""
    assert AM_PORT and WEBHOOK_PORT, "VORN_AM_PORT / VORN_WEBHOOK_PORT not set: run through scripts/test.sh"
    clean_tables()
    forget_earlier_runs()
    old = os.environ.get("VORN_ALERTMANAGER")
    os.environ["VORN_ALERTMANAGER"] = "127.0.0.1:%d" % AM_PORT
    try:
        prom = Prometheus(tmp_path / "prom", free_port())
    finally:
        if old is None:
            os.environ.pop("VORN_ALERTMANAGER")
        else:
            os.environ["VORN_ALERTMANAGER"] = old
    prom.service_ports = []

    def start(port=None, silence_max=None, am_port=None):
        wait_for(prom.running, 30, message="Prometheus ready")
        port = port or prom.service_port
        section = {"url": "http://127.0.0.1:%d" % (am_port or AM_PORT)}
        if silence_max:
            section["silence_max"] = silence_max
        config = {"http_server": {"port": str(port)}, "test_control": "true",
                  "monitor_server": {"port": str(prom.port), "rules_dir": str(prom.dir), "pull_period": "1s"},
                  "alertmanager": section}
        env = {"PATH": "%s:%s" % (SERVICE_MANAGER_DIR, os.environ.get("PATH", "")), "VORN_PROM_CTL_DIR": str(prom.dir)}
        return service(config, env=env)

    prom.start_service = start
    yield prom
    prom.ctl("stop")


def fire(svc, name):
    """A rule of the department ops that fires at once on 127.0.0.1, applied: its id and the
    occurrence stored for it."""
    add_host(1, "127.0.0.1")
    add_host(2, "127.0.0.2")
    rule = add_rule(name, "TCP连接数", "-1", "0", "G-" + name, [(1, "127.0.0.1")], user="alice", dept="ops")
    assert svc.rebuild_now() is None
    occurrence = wait_for(lambda: open_occurrence(name, "127.0.0.1"), 60, interval=0.5, message="occurrence stored")
    return rule, occurrence


def test_confirmed_alert_is_silenced_alone_and_completion_expires_it(alerting):
    svc = alerting.start_service(silence_max="2h")
    rule, occurrence = fire(svc, AM_ONE)
    # Notified through the route of its department, not the default one.
    wait_for(lambda: notified("/department", AM_ONE, "127.0.0.1:9100"), 60, interval=0.5,
             message="notification on the department's route")
    assert not notified("/default", AM_ONE, "127.0.0.1:9100")

    answer, took = confirm(svc, [occurrence], user="bob")
    assert answer.json() == {"code": 200, "data": None, "msg": "已更新处理状态"}
    silence_id = wait_for(lambda: stored_silence(occurrence), 30, interval=0.2, message="silence stored")
    silence = am("GET", "/api/v2/silence/" + silence_id)
    assert silence["status"]["state"] == "active"
    assert sorted((m["name"], m["value"], m["isRegex"], m.get("isEqual", True)) for m in silence["matchers"]) == [
        ("alertname", AM_ONE, False, True), ("group", "G-" + AM_ONE, False, True),
        ("instance", "127.0.0.1:9100", False, True)]
    assert silence["createdBy"] == "bob"
    assert "occurrence %d" % occurrence in silence["comment"]
    ends = datetime.datetime.fromisoformat(silence["endsAt"].replace("Z", "+00:00"))
    left = ends - datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(hours=1, minutes=58) < left <= datetime.timedelta(hours=2), silence["endsAt"]
    assert [s["id"] for s in silences_of(AM_ONE)] == [silence_id]
    wait_for(lambda: (am_alert(AM_ONE, "127.0.0.1:9100") or {}).get("status", {}).get("silencedBy") == [silence_id],
             30, interval=0.5, message="the alert silenced")

    # Confirming again makes no second silence.
    confirm(svc, [occurrence], user="carol")
    assert svc.drain_silences() is None
    assert [s["id"] for s in silences_of(AM_ONE)] == [silence_id]

    # The same rule on another host: its alert is not silenced and still notifies.
    psql("INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (%d, '127.0.0.2', 2)" % rule)
    assert svc.rebuild_now() is None
    wait_for(lambda: notified("/department", AM_ONE, "127.0.0.2:9100"), 60, interval=0.5,
             message="the other host notifies")
    other = wait_for(lambda: am_alert(AM_ONE, "127.0.0.2:9100"), 30, interval=0.5, message="the other alert")
    assert other["status"]["state"] == "active" and other["status"]["silencedBy"] == []

    confirm(svc, [occurrence], state="已完成")
    wait_for(lambda: am("GET", "/api/v2/silence/" + silence_id)["status"]["state"] == "expired", 30,
             interval=0.2, message="silence expired on completion")
    assert psql("SELECT silence_id FROM alerts WHERE id = %d" % occurrence) == silence_id, "the link is kept"
    assert not svc.find_msgs("silence", level="error"), svc.dump()


def test_the_end_of_the_occurrence_expires_its_silence(alerting):
    svc = alerting.start_service()
    rule, occurrence = fire(svc, AM_END)
    confirm(svc, [occurrence])
    silence_id = wait_for(lambda: stored_silence(occurrence), 30, interval=0.2, message="silence stored")
    silence = am("GET", "/api/v2/silence/" + silence_id)
    ends = datetime.datetime.fromisoformat(silence["endsAt"].replace("Z", "+00:00"))
    assert ends - datetime.datetime.now(datetime.timezone.utc) > datetime.timedelta(hours=23, minutes=58), \
        "a day by default"

    psql("DELETE FROM rule_targets WHERE rule_id = %d; DELETE FROM rules WHERE id = %d" % (rule, rule))
    assert svc.rebuild_now() is None
    wait_for(lambda: psql("SELECT alert_end_time FROM alerts WHERE id = %d" % occurrence), 60, interval=0.5,
             message="occurrence ended")
    wait_for(lambda: am("GET", "/api/v2/silence/" + silence_id)["status"]["state"] == "expired", 30,
             interval=0.2, message="silence expired at the end")


def test_confirming_while_alertmanager_is_down_answers_at_once_and_silences_later(alerting):
    svc = alerting.start_service()
    _, occurrence = fire(svc, AM_DOWN)
    subprocess.run(["bash", STACK[0], "am-stop", STACK[1]], check=True, timeout=30)
    try:
        answer, took = confirm(svc, [occurrence])
        assert answer.json()["msg"] == "已更新处理状态"
        assert took < 1.0, "the answer does not wait for Alertmanager (%.2f s)" % took
        assert psql("SELECT handle_state FROM alerts WHERE id = %d" % occurrence) == "已确认"
        assert svc.drain_silences() is None, "tried once"
        assert stored_silence(occurrence) is None
    finally:
        subprocess.run(["bash", STACK[0], "am-start", STACK[1]], check=True, timeout=30)
    silence_id = wait_for(lambda: stored_silence(occurrence), 60, interval=0.5,
                          message="silence made once Alertmanager is back")
    assert [s["id"] for s in silences_of(AM_DOWN)] == [silence_id]
    assert not svc.find_msgs("no silence in Alertmanager", level="error"), "retried, not given up"


def test_two_instances_confirming_one_occurrence_make_one_silence(alerting):
    first = alerting.start_service()
    _, occurrence = fire(first, AM_TWO)
    second = alerting.start_service(port=free_port())
    answers = []
    threads = [threading.Thread(target=lambda s=s: answers.append(confirm(s, [occurrence])[0].json()["code"]))
               for s in (first, second) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200] * 6
    silence_id = wait_for(lambda: stored_silence(occurrence), 30, interval=0.2, message="silence stored")
    for s in (first, second):
        assert s.drain_silences() is None
    assert [s["id"] for s in silences_of(AM_TWO)] == [silence_id]


def test_an_ipv6_host_is_scraped_and_its_alert_stored_and_silenced(alerting, exporter_v6):
    """A host whose address is ::1: its targets are [::1]:9100, Prometheus scrapes them, the
    occurrence is stored with the address ::1, and confirming it silences exactly the alert
    Prometheus sent (instance [::1]:9100)."""
    svc = alerting.start_service()
    add_host(3, "::1")
    add_rule(AM_V6, "TCP连接数", "-1", "0", "G-" + AM_V6, [(3, "::1")], user="alice", dept="ops")
    assert svc.rebuild_now() is None
    groups = svc.get(API + "/monitor/targets").json()
    assert [g["targets"] for g in groups] == [["[::1]:9100"], ["[::1]:9100"]]

    occurrence = wait_for(lambda: open_occurrence(AM_V6, "::1"), 60, interval=0.5, message="occurrence stored")
    assert psql("SELECT count(*) FROM alerts WHERE alert_name = '%s'" % AM_V6) == "1"
    sent = wait_for(lambda: am_alert(AM_V6, "[::1]:9100"), 30, interval=0.5, message="the alert in Alertmanager")
    assert sent["labels"]["instance"] == "[::1]:9100"

    confirm(svc, [occurrence])
    silence_id = wait_for(lambda: stored_silence(occurrence), 30, interval=0.2, message="silence stored")
    matchers = {m["name"]: m["value"] for m in am("GET", "/api/v2/silence/" + silence_id)["matchers"]}
    assert matchers == {"alertname": AM_V6, "group": "G-" + AM_V6, "instance": sent["labels"]["instance"]}
    wait_for(lambda: (am_alert(AM_V6, "[::1]:9100") or {}).get("status", {}).get("silencedBy") == [silence_id],
             30, interval=0.5, message="the alert silenced")


class AmStandIn:
    """A stand-in in front of the stack's Alertmanager: it forwards every call, counts the
    silences asked for, and either refuses them (400 with refusal as the message) or forwards
    the first lose ones and drops their answer (the connection closes without one); each new
    silence is answered post_delay seconds late."""

    def __init__(self, refusal=None, lose=0, post_delay=0):
        self.refusal, self.lose, self.posts, self.post_delay = refusal, lose, 0, post_delay
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.forward(None)

            def do_DELETE(self):
                self.forward(None)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                stand_in.posts += 1
                time.sleep(stand_in.post_delay)
                if stand_in.refusal:
                    text = json.dumps(stand_in.refusal).encode()
                    self.send_response(400)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(text)))
                    self.end_headers()
                    self.wfile.write(text)
                    return
                if stand_in.lose > 0:
                    stand_in.lose -= 1
                    self.forward(body, answer=False)
                    self.close_connection = True
                    return
                self.forward(body)

            def forward(self, body, answer=True):
                conn = http.client.HTTPConnection("127.0.0.1", AM_PORT, timeout=5)
                conn.request(self.command, self.path, body=body,
                             headers={"Content-Type": self.headers.get("Content-Type", "application/json")})
                r = conn.getresponse()
                text = r.read()
                conn.close()
                if not answer:
                    return
                self.send_response(r.status)
                self.send_header("Content-Type", r.getheader("Content-Type", "application/json"))
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def am_stand_in():
    made = []

    def make(**kw):
        made.append(AmStandIn(**kw))
        return made[-1]
    yield make
    for s in made:
        s.close()


def test_a_refused_silence_is_told_once_with_its_message_and_not_asked_again(alerting, am_stand_in):
    stand_in = am_stand_in(refusal="silence invalid: end time must not be before start time")
    svc = alerting.start_service(am_port=stand_in.port)
    _, occurrence = fire(svc, AM_REFUSED)
    confirm(svc, [occurrence])
    told = wait_for(lambda: svc.find_msgs("occurrence %d: no silence in Alertmanager" % occurrence, level="error"),
                    10, interval=0.2, message="the refusal told")
    assert "Alertmanager answered 400" in told[0]["msg"] and "end time must not be before start time" in \
        told[0]["msg"], told
    # Neither a retry nor the cycles' sweeps ask again: whatever is queued is tried at once.
    for _ in range(3):
        assert svc.pull_now() is None
        assert svc.drain_silences() is None
    assert stand_in.posts == 1
    assert len(svc.find_msgs("occurrence %d: no silence in Alertmanager" % occurrence, level="error")) == 1
    assert stored_silence(occurrence) is None
    assert psql("SELECT coalesce(silence_id, '') FROM alerts WHERE id = %d" % occurrence) == "", "the claim given up"


def test_a_silence_whose_answer_was_lost_is_kept_not_made_again(alerting, am_stand_in):
    stand_in = am_stand_in(lose=1)
    svc = alerting.start_service(am_port=stand_in.port)
    _, occurrence = fire(svc, AM_LOST)
    confirm(svc, [occurrence])
    silence_id = wait_for(lambda: stored_silence(occurrence), 30, interval=0.2, message="silence stored")
    assert svc.drain_silences() is None
    assert [s["id"] for s in silences_of(AM_LOST)] == [silence_id]
    assert stand_in.posts == 1, "the lost answer's silence was found, not asked for again"
    assert svc.find_msgs("occurrence %d: its silence %s was made already" % (occurrence, silence_id))


def seed_occurrence(name, end="", state="已确认", confirmed=None, silence_id="NULL"):
    """An occurrence written straight into the database: its id. silence_id (SQL) is stored with
    it in the same statement, so that a running service's sweep never sees the row without it."""
    now = time.strftime("%Y-%m-%d %H:%M:%S")
    return int(psql(
        "INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, "
        "description, alert_time, alert_end_time, confirm_time, complete_time, handle_state, silence_id) VALUES "
        "('%s', 'G-%s', '127.0.0.9', 'alice', 'ops', '一般', 's', 'm', 'd', '%s', '%s', '%s', '%s', '%s', %s) "
        "RETURNING id" % (name, name, now, end, confirmed or now, now if state == "已完成" else "", state,
                          silence_id)))


def test_silences_left_in_force_for_occurrences_that_are_over_are_expired_by_the_next_cycle(alerting):
    svc = alerting.start_service()
    cases = {"ended": dict(end="2026-01-01 00:00:00"), "completed": dict(state="已完成"),
             "claim left": dict(end="2026-01-01 00:00:00")}
    silences = {}
    for what, seed in cases.items():
        occurrence = seed_occurrence(AM_LEFT + "-" + what.replace(" ", "-"), **seed)
        now = datetime.datetime.now(datetime.timezone.utc)
        made = am("POST", "/api/v2/silences", {
            "matchers": [{"name": "alertname", "value": AM_LEFT + "-" + what.replace(" ", "-"), "isRegex": False}],
            "startsAt": now.isoformat(), "endsAt": (now + datetime.timedelta(hours=1)).isoformat(),
            "createdBy": "bob", "comment": "confirmed on the platform: alert occurrence %d" % occurrence})
        stored = "pending:%d" % int(time.time()) if what == "claim left" else made["silenceID"]
        psql("UPDATE alerts SET silence_id = '%s' WHERE id = %d" % (stored, occurrence))
        silences[what] = made["silenceID"]
    # One the service did not make (no comment of an occurrence) is left alone.
    now = datetime.datetime.now(datetime.timezone.utc)
    by_hand = am("POST", "/api/v2/silences", {
        "matchers": [{"name": "alertname", "value": AM_LEFT + "-by-hand", "isRegex": False}],
        "startsAt": now.isoformat(), "endsAt": (now + datetime.timedelta(hours=1)).isoformat(),
        "createdBy": "bob", "comment": "maintenance"})["silenceID"]
    assert svc.pull_now() is None
    for what, silence_id in silences.items():
        wait_for(lambda: am("GET", "/api/v2/silence/" + silence_id)["status"]["state"] == "expired", 10,
                 interval=0.2, message="the silence of the %s occurrence expired" % what)
    assert am("GET", "/api/v2/silence/" + by_hand)["status"]["state"] == "active"


def test_confirmed_occurrences_without_a_silence_or_with_a_stale_claim_get_one(alerting):
    svc = alerting.start_service()
    cases = {"none": "NULL", "stale claim": "'pending:%d'" % (int(time.time()) - 3600),
             "fresh claim": "'pending:%d'" % int(time.time())}
    occurrences = {what: seed_occurrence("%s-%d" % (AM_SWEEP, i), silence_id=stored)
                   for i, (what, stored) in enumerate(cases.items())}
    assert svc.pull_now() is None
    for what in ("none", "stale claim"):
        occurrence = occurrences[what]
        silence_id = wait_for(lambda: stored_silence(occurrence), 10, interval=0.2,
                              message="a silence for the occurrence with %s" % what)
        silence = am("GET", "/api/v2/silence/" + silence_id)
        assert silence["status"]["state"] == "active"
        assert silence["comment"] == "confirmed on the platform: alert occurrence %d" % occurrence
    assert svc.drain_silences() is None
    assert psql("SELECT silence_id FROM alerts WHERE id = %d" % occurrences["fresh claim"]).startswith("pending:"), \
        "another instance is making it"
    for i in range(2):
        assert len(silences_of("%s-%d" % (AM_SWEEP, i))) == 1
    assert not silences_of("%s-2" % AM_SWEEP)


def test_an_expiry_does_not_wait_behind_creations(alerting, am_stand_in):
    """Six silences to make, each answered 3 s late, then a completion: its silence is expired
    after the call under way, not after the six."""
    stand_in = am_stand_in(post_delay=3)
    svc = alerting.start_service(am_port=stand_in.port)
    done = seed_occurrence(AM_BUSY + "-done")
    now = datetime.datetime.now(datetime.timezone.utc)
    silence_id = am("POST", "/api/v2/silences", {
        "matchers": [{"name": "alertname", "value": AM_BUSY + "-done", "isRegex": False}],
        "startsAt": now.isoformat(), "endsAt": (now + datetime.timedelta(hours=1)).isoformat(),
        "createdBy": "bob", "comment": "confirmed on the platform: alert occurrence %d" % done})["silenceID"]
    psql("UPDATE alerts SET silence_id = '%s' WHERE id = %d" % (silence_id, done))
    waiting = [seed_occurrence("%s-%d" % (AM_BUSY, i), state="待确认") for i in range(6)]
    confirm(svc, waiting)
    wait_for(lambda: stand_in.posts >= 1, 10, interval=0.1, message="the first creation under way")
    confirm(svc, [done], state="已完成")
    wait_for(lambda: am("GET", "/api/v2/silence/" + silence_id)["status"]["state"] == "expired", 8,
             interval=0.2, message="the silence expired before the creations are through")
    assert stand_in.posts < 6
