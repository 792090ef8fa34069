"""The Prometheus side against a real Prometheus, promtool and node exporter: the rules file,
the scrape targets, the query proxy and alert ingestion."""

import json
import os
import subprocess
import time
import urllib.request

import pytest

from harness import psql, API, REPO, TcpRelay, deep_merge, free_port, metric_value, wait_for

TOOLS = REPO / "tools"
SERVICE_MANAGER_DIR = TOOLS / "bin"


def clean_tables():
    psql("DO $$ BEGIN IF to_regclass('rules') IS NOT NULL THEN "
         "TRUNCATE rules, rule_targets, alerts, monitor_host_lists RESTART IDENTITY; END IF; END $$")


def add_host(host_id, ip):
    psql("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) "
         "VALUES (%d, '%s', '1.6.1', '2024-01-01 00:00:00')" % (host_id, ip))


def add_rule(name, metric, threshold, duration, label, targets, user="alice", dept="ops", severity="紧急"):
    rule_id = psql(
        "INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, "
        "alert_label, batches, user_id, user_name, department_id, department_name) VALUES "
        "('%s', '', '%s', '%s', '%s', '%s', '%s', '', 1, '%s', 1, '%s') RETURNING id"
        % (name, metric, threshold, duration, severity, label, user, dept)).splitlines()[0]
    for host_id, ip in targets:
        psql("INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (%s, '%s', %d)" % (rule_id, ip, host_id))
    return int(rule_id)


def http_json(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, json.loads(r.read())


class Prometheus:
    """A Prometheus of one test, restartable through tools/bin/systemctl."""

    def __init__(self, root, service_port):
        self.dir = root
        self.port = free_port()
        self.service_port = service_port
        subprocess.run(["bash", str(TOOLS / "prometheus_ctl.sh"), str(root), str(self.port),
                        "http://127.0.0.1:%d%s/monitor/targets" % (service_port, API)],
                       check=True, timeout=30)

    @property
    def rules_file(self):
        return self.dir / "node_rules.yaml"

    def ctl(self, action):
        subprocess.run([str(SERVICE_MANAGER_DIR / "systemctl"), action, "prometheus"],
                       env=dict(os.environ, VORN_PROM_CTL_DIR=str(self.dir)), check=True, timeout=30)

    def api(self, path):
        return http_json("http://127.0.0.1:%d%s" % (self.port, path))[1]

    def running(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=2).read()
            return True
        except OSError:
            return False

    def loaded_rule_names(self):
        """The rules Prometheus has loaded, or None while it restarts."""
        try:
            groups = self.api("/api/v1/rules")["data"]["groups"]
        except OSError:
            return None
        return [r["name"] for g in groups for r in g["rules"]]


@pytest.fixture
def stack(tmp_path, service):
    """A Prometheus of its own and a service pointed at it (pull period 1 s)."""
    clean_tables()
    svc_port = free_port()
    prom = Prometheus(tmp_path / "prom", svc_port)

    def start(config_extra=None, **kw):
        # The service's first alert pull needs Prometheus; a restart the test or an earlier
        # instance asked for returns before Prometheus listens again.
        wait_for(prom.running, 30, message="Prometheus ready")
        config = {"http_server": {"port": str(svc_port)},
                  "monitor_server": {"port": str(prom.port), "rules_dir": str(prom.dir), "pull_period": "1s"}}
        config = deep_merge(config, config_extra or {})
        env = {"PATH": "%s:%s" % (SERVICE_MANAGER_DIR, os.environ.get("PATH", "")),
               "VORN_PROM_CTL_DIR": str(prom.dir), **(kw.pop("env", None) or {})}
        return service(config, env=env, **kw)

    prom.start_service = start
    yield prom
    prom.ctl("stop")


@pytest.fixture
def node_exporter(tmp_path):
    proc = subprocess.Popen(["prometheus-node-exporter", "--web.listen-address=127.0.0.1:9100"],
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "node-exporter.log", "wb"),
                            start_new_session=True)
    wait_for(lambda: _answers("http://127.0.0.1:9100/metrics"), 10, message="node exporter")
    yield proc
    proc.kill()
    proc.wait()


def _answers(url):
    try:
        urllib.request.urlopen(url, timeout=1).read()
        return True
    except OSError:
        return False


# --- scrape targets ---------------------------------------------------------------------------

def test_targets_document(stack):
    svc = stack.start_service()
    r = svc.get(API + "/monitor/targets")
    assert r.status == 200
    assert r.json() == [{"targets": None, "labels": {"group": "", "userName": "", "departmentName": ""}}]

    add_host(7, "10.0.0.7")
    add_rule("r1", "cpu使用率", "80", "60", "L1", [(7, "10.0.0.7")])
    assert svc.get(API + "/monitor/targets").json() == [
        {"targets": ["10.0.0.7:9100"], "labels": {"group": "", "userName": "", "departmentName": ""}},
        {"targets": ["10.0.0.7:9100"], "labels": {"group": "L1", "userName": "alice", "departmentName": "ops"}},
    ]

    clean_tables()
    add_host(1, "10.0.0.1")
    add_host(2, "10.0.0.2")
    add_rule("a", "cpu使用率", "80", "60", "LA", [(1, "10.0.0.1"), (2, "10.0.0.2")])
    add_rule("b", "内存使用率", "80", "60", "LB", [(1, "10.0.0.1"), (2, "10.0.0.2")], user="bob", dept="dev")
    add_rule("c", "内存使用率", "90", "60", "LC", [])
    groups = svc.get(API + "/monitor/targets").json()
    assert [g["labels"]["group"] for g in groups] == ["", "LC", "LB", "LA"], "hosts newest first, then rules newest first"
    assert groups[0]["targets"] == ["10.0.0.2:9100", "10.0.0.1:9100"]
    assert groups[1]["targets"] is None
    assert groups[2]["targets"] == ["10.0.0.1:9100", "10.0.0.2:9100"]
    assert groups[2]["labels"] == {"group": "LB", "userName": "bob", "departmentName": "dev"}
    # Prometheus's successful polls of this route are not logged.
    assert not svc.find_msgs("req_uri:%s/monitor/targets$" % API)


# --- rules file --------------------------------------------------------------------------------

def test_rebuild_from_the_database(stack):
    svc = stack.start_service()
    add_host(1, "10.0.0.1")
    add_rule("cpu-high", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    add_rule("same-name", "TCP连接数", "100", "0", "L2", [(1, "10.0.0.1")], severity="警告")
    add_rule("same-name", "TCP连接数", "200", "0", "L3", [(1, "10.0.0.1")], severity="警告", user="bob")
    add_rule("no-hosts", "内存使用率", "90", "60", "L4", [])
    r = svc.get(API + "/alert/update")
    assert r.json() == {"code": 200, "data": None, "msg": "成功更新告警配置"}, r.text
    text = stack.rules_file.read_text(encoding="utf-8")
    assert "name: 监控规则" in text
    assert "no-hosts" not in text
    assert psql("SELECT count(*) FROM rules WHERE alert_name = 'no-hosts'") == "0", "a rule without hosts is deleted"
    out = subprocess.run(["promtool", "check", "rules", str(stack.rules_file)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    # Prometheus was restarted and loaded the three rules (two share name, severity and metric).
    wait_for(lambda: sorted(stack.loaded_rule_names() or []) == ["cpu-high", "same-name", "same-name"], 15,
             message="rules loaded by Prometheus")
    assert not (stack.dir / "test.yaml").exists()
    assert (stack.dir / "node_rules.yaml.bak").exists()

    # Deleting the last rules writes an empty rule list.
    clean_tables()
    assert svc.get(API + "/alert/update").json()["code"] == 200
    assert stack.rules_file.read_text(encoding="utf-8") == "groups:\n- name: 监控规则\n  rules: []\n"
    wait_for(lambda: stack.loaded_rule_names() == [], 15, message="empty rule set loaded")


def test_broken_prometheus_config_leaves_the_live_file(stack):
    svc = stack.start_service()
    add_host(1, "10.0.0.1")
    add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    assert svc.get(API + "/alert/update").json()["code"] == 200
    before = stack.rules_file.read_bytes()
    add_rule("new", "cpu使用率", "70", "60", "L2", [(1, "10.0.0.1")])
    config = stack.dir / "prometheus.yml"
    good = config.read_text()
    config.write_text(good + "\nnot_a_key: [\n")
    body = svc.get(API + "/alert/update").json()
    assert body["code"] == 400 and body["data"] is None
    assert body["msg"].startswith("prometheus配置文件有误:"), body
    assert stack.rules_file.read_bytes() == before
    config.write_text(good)


def test_failed_restart_restores_the_previous_file(stack):
    svc = stack.start_service()
    add_host(1, "10.0.0.1")
    add_rule("first", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    assert svc.get(API + "/alert/update").json()["code"] == 200
    before = stack.rules_file.read_bytes()
    add_rule("second", "cpu使用率", "70", "60", "L2", [(1, "10.0.0.1")])
    (stack.dir / "fail-start").write_text("Job for prometheus.service failed.\n")
    body = svc.get(API + "/alert/update").json()
    assert body["code"] == 400
    assert body["msg"] == "重启prometheus失败:Job for prometheus.service failed.", body
    assert stack.rules_file.read_bytes() == before
    assert not stack.running(), "Prometheus is not started again after a restore"
    (stack.dir / "fail-start").unlink()
    stack.ctl("start")


# --- reload mode -----------------------------------------------------------------------------

@pytest.mark.parametrize("apply, kept", [("reload", True), ("restart", False)])
def test_firing_alert_keeps_its_clock_across_a_rule_change_only_when_reloaded(stack, node_exporter, apply, kept):
    svc = stack.start_service(config_extra={"monitor_server": {"apply": apply}})
    add_host(1, "127.0.0.1")
    add_rule("tcp-any", "TCP连接数", "-1", "0", "E2E", [(1, "127.0.0.1")])
    assert svc.rebuild_now() is None

    def firing():
        try:
            alerts = stack.api("/api/v1/alerts")["data"]["alerts"]
        except OSError:
            return None
        return [a["activeAt"] for a in alerts if a["labels"]["alertname"] == "tcp-any" and a["state"] == "firing"]

    first = wait_for(firing, 60, interval=0.5, message="alert firing")[0]
    starts = len((stack.dir / "starts").read_text().splitlines())
    add_rule("unrelated", "cpu使用率", "101", "60", "OTHER", [(1, "127.0.0.1")])
    assert svc.rebuild_now() is None
    wait_for(lambda: "unrelated" in (stack.loaded_rule_names() or []), 30, message="new rule loaded")
    after = wait_for(firing, 60, interval=0.5, message="alert firing after the change")[0]
    restarted = len((stack.dir / "starts").read_text().splitlines()) > starts
    if kept:
        assert (after, restarted) == (first, False)
    else:
        assert restarted and after != first


def test_failed_reload_restores_the_file_and_reloads_again(stack):
    """A Prometheus whose first reload fails: the answer is the failed restart's, the previous
    file is back, and Prometheus is asked to reload once more (for the restored file)."""
    import http.server
    import threading

    svc = stack.start_service(config_extra={"monitor_server": {"apply": "reload"}})
    add_host(1, "10.0.0.1")
    add_rule("first", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    assert svc.get(API + "/alert/update").json()["code"] == 200
    before = stack.rules_file.read_bytes()

    reloads = []

    class StandIn(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):  # the alert pull
            self._answer(200, b'{"status":"success","data":{"alerts":[]}}')

        def do_POST(self):
            reloads.append(self.path)
            self._answer(500 if len(reloads) == 1 else 200, b"failed to reload config: boom\n")

    stack.ctl("stop")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", stack.port), StandIn)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        add_rule("second", "cpu使用率", "70", "60", "L2", [(1, "10.0.0.1")])
        body = svc.get(API + "/alert/update").json()
        assert (body["code"], body["msg"]) == (400, "重启prometheus失败:failed to reload config: boom"), body
        assert stack.rules_file.read_bytes() == before
        assert reloads == ["/-/reload", "/-/reload"]
    finally:
        server.shutdown()
        server.server_close()
        stack.ctl("start")


# --- metrics of the rules file and the pull -------------------------------------------------------

def test_metrics_count_rebuilds_and_a_pull_that_cannot_store(stack, node_exporter):
    pg = TcpRelay(os.environ["VORN_PG_PORT"], os.environ["VORN_PG_HOST"])
    try:
        svc = stack.start_service(remote_overrides={"psql_server": {"db_addr": "127.0.0.1", "port": str(pg.port)}})

        def metric(name, **labels):
            return metric_value(svc.get("/metrics").body.decode(), name, **labels)

        add_host(1, "127.0.0.1")
        # Pending at once, firing 6 s later.
        add_rule("tcp-late", "TCP连接数", "-1", "6", "LATE", [(1, "127.0.0.1")])
        assert svc.rebuild_now() is None
        assert metric("vorn_rules_rebuilds_total", result="validated") >= 1
        assert metric("vorn_rules_rebuilds_total", result="applied") >= 1
        assert metric("vorn_rules_rebuilds_total", result="restored") == 0

        def pending():
            try:
                alerts = stack.api("/api/v1/alerts")["data"]["alerts"]
            except OSError:
                return False
            return any(a["labels"]["alertname"] == "tcp-late" and a["state"] == "pending" for a in alerts)
        # Prometheus has its targets before the database goes away (it keeps them meanwhile).
        wait_for(pending, 30, interval=0.2, message="alert pending")
        pg.cut()
        wait_for(lambda: metric("vorn_alerts_unsaved") >= 1, 60, interval=0.5, message="occurrence carried unsaved")
        assert metric("vorn_alert_pull_cycles_total", result="store_failed") >= 1
        pg.restore()
        wait_for(lambda: metric("vorn_alerts_unsaved") == 0 and metric("vorn_alerts_stored_total") >= 1, 60,
                 interval=0.5, message="occurrence stored once the database is back")
        assert psql("SELECT count(*) FROM alerts WHERE alert_name = 'tcp-late'") == "1"
        assert metric("vorn_alert_pull_cycles_total", result="ok") >= 1
    finally:
        pg.close()


# --- query proxy ----------------------------------------------------------------------------------

def test_query_proxy(stack):
    svc = stack.start_service()
    direct = http_json("http://127.0.0.1:%d/api/v1/query?query=vector(42)" % stack.port)[1]
    r = svc.get(API + "/monitor/query?query=vector(42)")
    assert r.status == 200
    assert r.headers.get("Content-Type") == "application/json"
    body = r.json()
    assert body["status"] == "success" and body["data"]["result"][0]["value"][1] == "42"
    assert body["data"]["resultType"] == direct["data"]["resultType"]

    now = int(time.time())
    r = svc.get(API + "/monitor/query_range?query=vector(1)&start=%d&end=%d&step=15" % (now - 60, now))
    assert r.status == 200 and r.json()["data"]["resultType"] == "matrix"

    bad = svc.get(API + "/monitor/query?query=sum(")
    assert bad.status == 400
    assert bad.json()["status"] == "error" and bad.json()["errorType"] == "bad_data"

    stack.ctl("stop")
    down = svc.get(API + "/monitor/query?query=up")
    assert down.status == 502
    assert down.body == b""
    stack.ctl("start")


def test_start_fails_when_prometheus_is_unreachable(service):
    svc = service({"monitor_server": {"port": "1"}}, wait_http=False)
    assert svc.wait_exit(timeout=20) == 255
    records = svc.find_msgs("^pull zelta-monitor alerts failed, please check the code: ")
    assert records and records[0]["level"] == "error", svc.dump()


# --- alert ingestion, end to end -----------------------------------------------------------------

def test_alert_occurrence_is_recorded_and_closed(stack, node_exporter):
    svc = stack.start_service()
    add_host(1, "127.0.0.1")
    rule_id = add_rule("tcp-any", "TCP连接数", "-1", "0", "E2E", [(1, "127.0.0.1")], user="alice", dept="ops")
    assert svc.get(API + "/alert/update").json()["code"] == 200

    def open_row():
        return psql("SELECT alert_name || '|' || group_id || '|' || ip || '|' || user_name || '|' || department_name"
                    " || '|' || alert_level || '|' || metric || '|' || handle_state || '|' || alert_time "
                    "FROM alerts WHERE alert_end_time = ''")
    row = wait_for(open_row, 60, interval=0.5, message="alert occurrence stored")
    name, group, ip, user, dept, level, metric, state, start = row.split("|")
    assert (name, group, ip, user, dept, level, metric, state) == (
        "tcp-any", "E2E", "127.0.0.1", "alice", "ops", "紧急", "TCP连接数", "待确认")
    assert len(start) == 19
    for _ in range(3):
        assert svc.pull_now() is None
    assert psql("SELECT count(*) FROM alerts") == "1", "a firing alert is stored once"

    psql("DELETE FROM rule_targets WHERE rule_id = %d; DELETE FROM rules WHERE id = %d" % (rule_id, rule_id))
    assert svc.rebuild_now() is None
    end = wait_for(lambda: psql("SELECT alert_end_time FROM alerts WHERE alert_end_time <> ''"), 60,
                   interval=0.5, message="occurrence closed")
    assert len(end) == 19



def test_test_control_runs_a_pull_only_when_configured(stack, service):
    svc = stack.start_service()
    assert svc.pull_now() is None
    stack.ctl("stop")
    try:
        error = svc.pull_now()
        assert error and "connect" in error.lower(), error
        assert svc.find_msgs("^Error pull alerts from zelta-monitor: ", level="error")
    finally:
        stack.ctl("start")
    svc.stop()
    off = stack.start_service(config_extra={"test_control": ""})
    assert off.request("POST", "/_test/alert-pull").status == 404
    assert off.request("POST", "/_test/rules-rebuild").status == 404


def test_proxy_gives_up_the_upstream_request_when_the_client_goes_away(service):
    """An upstream that answers the alert pull but never a query: when the client leaves,
    the service closes its upstream connection instead of waiting for the answer."""
    import socket
    import socketserver
    import threading

    closed = threading.Event()
    queried = threading.Event()

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                path = line.split()[1].decode()
                while self.rfile.readline() not in (b"\r\n", b""):
                    pass
                if path.startswith("/api/v1/alerts"):
                    body = b'{"status":"success","data":{"alerts":[]}}'
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                    continue
                queried.set()
                self.request.settimeout(30)
                try:
                    while self.request.recv(4096):
                        pass
                except OSError:
                    pass
                closed.set()
                return

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        svc = service({"monitor_server": {"port": str(server.server_address[1])}})
        client = socket.create_connection(("127.0.0.1", svc.http_port))
        client.sendall(b"GET %s/monitor/query?query=up HTTP/1.1\r\nHost: x\r\n\r\n" % API.encode())
        assert queried.wait(10), "the query reached the upstream"
        client.close()
        assert closed.wait(10), "the upstream connection is given up once the client has gone"
    finally:
        server.shutdown()
