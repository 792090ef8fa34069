"""Alert rules through the HTTP routes: the rules file, the stored rows, the agent installs that
a rule triggers, the listing with the caller's visibility, the checks that refuse a change before
anything is touched, and the calls to the other instances. Rule changes run against a Prometheus
of the test's own (restarted through tools/bin/systemctl), the stand-in gateway and the real
PostgreSQL."""

import json
import re
import subprocess
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, urlencode

import pytest
import yaml

from harness import API, SERVICE_NAME, QuietHandler, free_port, psql, serve_http, stop_http, wait_for
from test_alerts import alert, assert_no_token_leak, insert_alerts
from test_prometheus import add_host, add_rule, clean_tables, node_exporter, stack  # noqa: F401  (fixtures)

TOKEN_A = "tok-rules-a-3f9c61e0"  # sees hosts 1 to 5
TOKEN_B = "tok-rules-b-7d24b8a5"  # sees hosts 3 and 6
TOKENS = (TOKEN_A, TOKEN_B)
WEB_IP = "10.9.9.9:8443"

IP = {i: "10.0.1.%d" % i for i in range(1, 7)}
GATEWAY_STATE = {
    "hosts": [{"id": i, "ip": ip, "agentStatus": "在线"} for i, ip in IP.items()],
    "tokens": {TOKEN_A: {"hosts": [1, 2, 3, 4, 5]}, TOKEN_B: {"hosts": [3, 6]}},
}
OWNER = {"userId": 7, "userName": "alice", "departmentId": 1, "departmentName": "ops"}
NO_USER = object()
SEVERITIES = ["紧急", "严重", "中等严重", "警告"]
PARTIAL = "部分主机告警规则配置成功，有%d台机器状态异常且未注册过监控组件，无法配置告警规则"


def agents(*host_ids):
    """Records the monitoring agent as installed on these hosts."""
    for host_id in host_ids:
        add_host(host_id, IP[host_id])


# --- requests ----------------------------------------------------------------------------------

def target(host_id):
    return {"ip": IP[host_id], "hostId": host_id}


def rule(name="cpu-high", metric="cpu使用率", threshold="80", duration="60", severity="紧急", desc="", targets=(),
         abnormal=(), batches="", **extra):
    body = {"alertName": name, "desc": desc, "metrics": metric, "threshold": threshold, "duration": duration,
            "severity": severity, "alertTargets": [target(h) for h in targets],
            "abnormalTargets": [target(h) for h in abnormal], "batches_str": batches}
    body.update(extra)
    return body


def call(svc, method, path, body=None, token=TOKEN_A, user=OWNER, current_ip=WEB_IP, timeout=30, status=200):
    headers = {"authToken": token, "currentIp": current_ip}
    if body is not None:
        headers["Content-Type"] = "application/json"
    if user is not NO_USER:
        headers["user"] = user if isinstance(user, str) else quote(json.dumps(user, ensure_ascii=False))
    r = svc.request(method, API + path, body=body, headers=headers, timeout=timeout)
    if status is not None:
        assert r.status == status, r
    return r.json()


def add(svc, body, **kw):
    return call(svc, "POST", "/alert/add", body, **kw)


def update(svc, body, **kw):
    return call(svc, "POST", "/alert/update", body, **kw)


def delete(svc, rule_id, **kw):
    return call(svc, "GET", "/alert/delete?" + urlencode({"id": rule_id}), **kw)


def ok(msg):
    return {"code": 200, "data": None, "msg": msg}


def failed(msg):
    return {"code": 400, "data": None, "msg": msg}


# --- what the service wrote ------------------------------------------------------------------------

def stored_rules():
    return json.loads(psql("SELECT coalesce(json_agg(r ORDER BY r.id), '[]') FROM rules r"))


def stored_targets():
    rows = json.loads(psql("SELECT coalesce(json_agg(t ORDER BY t.id), '[]') FROM rule_targets t"))
    return [(t["rule_id"], t["ip"], t["host_id"]) for t in rows]


def file_rules(prom):
    """The entries of the rules file, after checking the document's frame."""
    doc = yaml.safe_load(prom.rules_file.read_text(encoding="utf-8"))
    assert list(doc) == ["groups"] and len(doc["groups"]) == 1, doc
    group = doc["groups"][0]
    assert list(group) == ["name", "rules"] and group["name"] == "监控规则", group
    for e in group["rules"]:
        assert list(e) == ["alert", "expr", "for", "labels", "annotations"], e
        assert list(e["labels"]) == ["severity", "metric"] and list(e["annotations"]) == ["description", "summary"]
    return group["rules"]


def names_in_file(prom):
    return [e["alert"] for e in file_rules(prom)]


def group_of(expr):
    return re.search(r"group='([^']*)'", expr).group(1)


def promtool_accepts(path):
    out = subprocess.run(["promtool", "check", "rules", str(path)], capture_output=True, text=True, timeout=30)
    return out.returncode == 0 or (out.stdout + out.stderr)


def starts(prom):
    """How many times Prometheus was started."""
    return (prom.dir / "starts").read_text().count("\n")


def snapshot(svc):
    """Everything a refused change must leave alone."""
    prom = svc.prom
    backup = prom.dir / "node_rules.yaml.bak"
    return {"file": prom.rules_file.read_bytes(), "backup": backup.read_bytes() if backup.exists() else None,
            "scratch": (prom.dir / "test.yaml").exists(), "starts": starts(prom),
            "rules": stored_rules(), "targets": stored_targets(), "scripts": len(svc.gateway.scripts())}


def selector(group, user, dept):
    return "group='%s',userName='%s',departmentName='%s'" % (group, user, dept)


def cpu_entry(name, threshold, duration, severity, sel):
    return {"alert": name,
            "expr": "100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total"
                    "{mode='idle'," + sel + "}[5m])) * 100) > " + threshold,
            "for": duration + "s", "labels": {"severity": severity, "metric": "cpu使用率"},
            "annotations": {"description": "CPU使用大于" + threshold + "%，当前使用率{{ $value }}%. ",
                            "summary": "CPU使用率过高,请尽快处理!"}}


def tcp_expr(threshold, sel):
    return "node_netstat_Tcp_CurrEstab {" + sel + "}> " + threshold


# --- fixtures ----------------------------------------------------------------------------------------

@pytest.fixture
def env(stack, fake_gateway, request):  # noqa: F811
    """A Prometheus of the test's own, the gateway with the hosts above, and the service, registered.
    @pytest.mark.peer_timeout("30s") sets how long another instance may take (2 s otherwise)."""
    fake_gateway.set_state(GATEWAY_STATE)
    marker = request.node.get_closest_marker("peer_timeout")
    peer_timeout = marker.args[0] if marker else "2s"
    svc = stack.start_service(config_extra={"monitor_server": {"peer_timeout": peer_timeout},
                                            "gateway": {"timeout": "2s"}})
    svc.wait_registered()
    svc.prom = stack
    svc.gateway = fake_gateway
    yield svc
    assert_no_token_leak(svc, TOKENS)


@pytest.fixture
def reader(service, fake_gateway):
    """The service on the run's Prometheus, for routes that change no rule."""
    clean_tables()
    fake_gateway.set_state(GATEWAY_STATE)
    svc = service({"gateway": {"timeout": "2s"}})
    svc.gateway = fake_gateway
    yield svc
    assert_no_token_leak(svc, TOKENS)


class Peer:
    """Another instance of the service as its rebuild route looks from outside."""

    def __init__(self, answer=None, hang=False):
        self.calls = []
        self.answer = answer if answer is not None else ok("成功更新告警配置")
        self.hang = hang
        self.release = threading.Event()
        peer = self

        class Handler(QuietHandler):
            def do_GET(self):
                peer.calls.append({"method": self.command, "path": self.path, "accept": self.headers.get("Accept"),
                                   "token": self.headers.get("AuthToken")})
                if peer.hang:
                    peer.release.wait(30)
                    self.close_connection = True
                    return
                self.reply(200, json.dumps(peer.answer, ensure_ascii=False).encode("utf-8"),
                           "application/json; charset=utf-8")

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def close(self):
        self.release.set()
        stop_http(self.server)


@pytest.fixture
def peers(fake_nacos):
    """Factory: peers(answer=None, hang=False, healthy=True) starts a Peer registered in Nacos as an
    instance of this service."""
    made = []

    def make(answer=None, hang=False, healthy=True):
        peer = Peer(answer, hang)
        made.append(peer)
        fake_nacos.register_instance(SERVICE_NAME, "127.0.0.1", peer.port, healthy=healthy)
        return peer

    yield make
    for peer in made:
        peer.close()


# --- adding ------------------------------------------------------------------------------------------

# Stored order of a rule's hosts: the abnormal hosts that carry the agent, then the chosen hosts that
# carry it, then the chosen hosts still to be installed, each in request order.
def test_add_writes_the_rule_stores_it_and_installs_missing_agents(env):
    agents(1, 2, 5)
    body = rule("cpu-high", desc="CPU过高", batches="10,11", targets=(1, 3, 2), abnormal=(4, 5))
    assert add(env, body) == ok(PARTIAL % 1), "host 4 is abnormal and has no agent"

    (stored,) = stored_rules()
    label = stored["alert_label"]
    assert uuid.UUID(label).version == 4 and label == str(uuid.UUID(label)), label
    assert stored == {"id": 1, "alert_name": "cpu-high", "custom_desc": "CPU过高", "monitor_metrics": "cpu使用率",
                      "alarm_threshold": "80", "forsearch": "60", "severity": "紧急", "alert_label": label,
                      "batches": "10,11", "user_id": 7, "user_name": "alice", "department_id": 1,
                      "department_name": "ops"}
    assert stored_targets() == [(1, IP[5], 5), (1, IP[1], 1), (1, IP[2], 2), (1, IP[3], 3)]

    assert file_rules(env.prom) == [cpu_entry("cpu-high", "80", "60", "紧急", selector(label, "alice", "ops"))]
    assert promtool_accepts(env.prom.rules_file) is True
    assert not (env.prom.dir / "test.yaml").exists()
    wait_for(lambda: env.prom.loaded_rule_names() == ["cpu-high"], 15, message="the rule loaded by Prometheus")

    # The chosen host without the agent gets it; the abnormal one does not.
    (script,) = env.gateway.scripts()
    assert script["token"] == TOKEN_A
    sent = script["body"]
    assert list(sent) == ["AuthToken", "timeout", "webIp", "type", "taskId", "hostIds", "command"]
    assert (sent["AuthToken"], sent["timeout"], sent["webIp"], sent["type"], sent["hostIds"]) == \
        (TOKEN_A, 300, WEB_IP, "1", [3])
    assert uuid.UUID(sent["taskId"]).version == 4
    assert "https://%s/zelta-manager/monitor/scripts/install_node_exporter.sh" % WEB_IP in sent["command"]
    assert sent["command"].endswith("sh /tmp/install_node_exporter.sh " + WEB_IP)
    env.wait_msg("^批次中未注册的监控主机去注册：", level="info")

    # Hosts that all carry the agent: plain success, nothing to install. Stored rules come first in
    # the file, newest first, and the new rule last.
    assert add(env, rule("mem-high", metric="内存使用率", threshold="90", targets=(2,))) == ok("添加告警配置成功")
    assert add(env, rule("tcp-many", metric="TCP连接数", threshold="500", duration="0", severity="警告",
                         targets=(1,))) == ok("添加告警配置成功")
    assert len(env.gateway.scripts()) == 1
    assert names_in_file(env.prom) == ["mem-high", "cpu-high", "tcp-many"]
    labels = {r["alert_name"]: r["alert_label"] for r in stored_rules()}
    assert len(set(labels.values())) == 3, "each rule has its own label"
    assert {e["alert"]: group_of(e["expr"]) for e in file_rules(env.prom)} == labels
    # A rebuild orders them all newest first.
    assert env.get(API + "/alert/update").json() == ok("成功更新告警配置")
    assert names_in_file(env.prom) == ["tcp-many", "mem-high", "cpu-high"]


def test_the_same_rule_twice_is_refused_before_the_file_is_touched(env):
    agents(1, 2)
    assert add(env, rule("cpu-high", targets=(1,))) == ok("添加告警配置成功")
    assert add(env, rule("mem-high", metric="内存使用率", threshold="90", targets=(2,))) == ok("添加告警配置成功")
    first, other = sorted(stored_rules(), key=lambda r: r["id"])
    before = snapshot(env)
    # The same six key fields again: neither the file nor Prometheus is touched, no copy of the
    # rule is left under a label nothing stores.
    assert add(env, rule("cpu-high", targets=(2, 3))) == failed("请勿重复添加告警规则")
    assert snapshot(env) == before
    # A change that gives a rule another rule's key fields: refused the same way.
    taken = rule("cpu-high", targets=(2,), id=other["id"], alertLabel=other["alert_label"])
    assert update(env, taken) == failed("请确认该规则是否存在或已做修改")
    assert snapshot(env) == before
    assert [group_of(e["expr"]) for e in file_rules(env.prom)] == [first["alert_label"], other["alert_label"]]
    # A rule that differs in one of the six fields is another rule; a rule keeps its own key.
    assert add(env, rule("cpu-high", desc="another", targets=(1,))) == ok("添加告警配置成功")
    assert update(env, rule("cpu-high", targets=(1,), id=first["id"], alertLabel=first["alert_label"])) == \
        ok("已更新告警配置")
    assert len(stored_rules()) == 3


REFUSE_RULES = """CREATE FUNCTION refuse_rules() RETURNS trigger LANGUAGE plpgsql AS
                  $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$;
                  CREATE TRIGGER refuse_rules BEFORE %s ON rules FOR EACH ROW EXECUTE FUNCTION refuse_rules();"""
ALLOW_RULES = "DROP TRIGGER IF EXISTS refuse_rules ON rules; DROP FUNCTION IF EXISTS refuse_rules();"


@pytest.mark.parametrize("statement", ["INSERT", "UPDATE", "DELETE"])
def test_a_database_failure_after_the_file_was_applied_restores_the_file(env, statement):
    """The database refuses the change after the new file was written and applied: the previous
    file comes back and Prometheus runs it again; the answer is the database's failure."""
    agents(1, 2)
    assert add(env, rule("kept", targets=(1,))) == ok("添加告警配置成功")
    (kept,) = stored_rules()
    wait_for(lambda: env.prom.loaded_rule_names() == ["kept"], 15, message="the rule loaded")
    before = snapshot(env)
    change = {
        "INSERT": lambda: add(env, rule("new", targets=(2,))),
        "UPDATE": lambda: update(env, rule("kept", threshold="90", targets=(1, 2), id=kept["id"],
                                           alertLabel=kept["alert_label"])),
        "DELETE": lambda: delete(env, kept["id"]),
    }[statement]
    psql(ALLOW_RULES)
    psql(REFUSE_RULES % statement)
    try:
        answer = change()
    finally:
        psql(ALLOW_RULES)
    assert answer["code"] == 400 and "refused by the test" in answer["msg"], answer
    if statement == "INSERT":
        assert answer["msg"].startswith("创建规则时发生错误："), answer
    after = snapshot(env)
    assert after["file"] == before["file"]
    assert after["starts"] == before["starts"] + 2, "the new file applied, then the previous one"
    assert (after["rules"], after["targets"], after["scripts"]) == (before["rules"], before["targets"],
                                                                    before["scripts"])
    wait_for(lambda: env.prom.loaded_rule_names() == ["kept"], 15, message="the previous rules loaded again")


# Each case: the change the database holds beyond the file (as a change cut short between the
# file and the database leaves it), and the log line of the repair.
START_CASES = {
    "a stored rule missing from the file": (
        lambda ids: add_rule("late", "内存使用率", "90", "60", "L3", [(1, IP[1])]),
        "added 1: late (L3)"),
    "a stored rule with another threshold": (
        lambda ids: psql("UPDATE rules SET alarm_threshold = '52' WHERE id = %d" % ids["other"]),
        "changed 1: other (L2)"),
    "a rule in the file that is not stored": (
        lambda ids: psql("DELETE FROM rule_targets WHERE rule_id = %d; DELETE FROM rules WHERE id = %d"
                         % (ids["kept"], ids["kept"])),
        "removed 1: kept (L1)"),
    "the file matches": (lambda ids: None, None),
}


@pytest.mark.parametrize("case", list(START_CASES))
def test_start_rebuilds_a_rules_file_that_differs_from_the_stored_rules(stack, case):  # noqa: F811
    svc = stack.start_service()
    add_host(1, IP[1])
    ids = {"kept": add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])]),
           "other": add_rule("other", "TCP连接数", "100", "0", "L2", [(1, IP[1])])}
    assert svc.rebuild_now() is None
    svc.stop()
    change, repaired = START_CASES[case]
    change(ids)
    written = stack.rules_file.read_bytes()
    before = starts(stack)

    svc = stack.start_service()
    names = sorted(r["alert_name"] for r in stored_rules())
    if repaired is None:
        assert (stack.rules_file.read_bytes(), starts(stack)) == (written, before), "an unchanged file is left alone"
        assert not svc.find_msgs("^rules file repaired")
        return
    # The file is the one a rebuild from the database writes, checked and applied at start.
    assert starts(stack) == before + 1
    assert sorted(names_in_file(stack)) == names
    assert promtool_accepts(stack.rules_file) is True
    wait_for(lambda: sorted(stack.loaded_rule_names() or []) == names, 30, message="the stored rules loaded")
    (line,) = svc.find_msgs("^rules file repaired from the stored rules: ", level="warning")
    assert line["msg"].endswith(repaired), line
    at_start = stack.rules_file.read_bytes()
    assert svc.rebuild_now() is None
    assert stack.rules_file.read_bytes() == at_start
    if case == "a stored rule with another threshold":
        assert [e["expr"] for e in file_rules(stack) if e["alert"] == "other"] == [tcp_expr("52", selector("L2", "alice", "ops"))]


BAD_TARGET = "监控机器不存在、无权访问或地址不符：hostId=%d ip=%s"


def test_targets_must_be_the_callers_hosts_with_their_platform_address(env):
    agents(1, 2, 6)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])
    before = snapshot(env)
    bad_targets = [  # one target that is not a host of the caller as the platform gives it
        {"ip": "192.0.2.10", "hostId": 99},             # an unknown host id
        {"ip": "127.0.0.9", "hostId": 2},               # another host's id with an address of its own
        {"ip": IP[2], "hostId": 1},                     # host 1's id with host 2's address
        {"ip": "10.0.1.99", "hostId": 1},               # an address the platform does not give
        {"ip": "127.0.0.1:22", "hostId": 1},            # host:port forms
        {"ip": IP[1] + ":22", "hostId": 1},
        {"ip": "metadata.internal", "hostId": 1},       # a name
        {"ip": "", "hostId": 1},
        {"ip": IP[6], "hostId": 6},                     # a real host this token may not see
    ]
    for bad in bad_targets:
        refused = failed(BAD_TARGET % (bad["hostId"], bad["ip"]))
        assert add(env, dict(rule("new"), alertTargets=[target(1), bad])) == refused, bad
        assert add(env, dict(rule("new", targets=(2,)), abnormalTargets=[bad])) == refused, bad
        assert update(env, dict(rule("kept", id=rule_id, alertLabel="L1"), alertTargets=[bad])) == refused, bad
    # Unknown hosts by the thousand are unknown hosts.
    many = [{"ip": "192.0.2.%d" % (i % 250 + 1), "hostId": 1000 + i} for i in range(5000)]
    assert add(env, dict(rule("new"), alertTargets=many)) == failed(BAD_TARGET % (1000, "192.0.2.1"))
    # Hosts are the caller's token's: a token the gateway refuses adds nothing.
    assert add(env, rule("new", targets=(1,)), token="tok-unknown") == failed("token无效")
    assert snapshot(env) == before

    # The caller's hosts as the platform gives them are taken, and stored with those addresses.
    assert add(env, rule("new", targets=(2, 1))) == ok("添加告警配置成功")
    new_id = max(r["id"] for r in stored_rules())
    assert [t for t in stored_targets() if t[0] == new_id] == [(new_id, IP[2], 2), (new_id, IP[1], 1)]


def test_a_rule_without_chosen_hosts_is_refused(env):
    agents(1, 5)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])
    before = snapshot(env)
    no_key = {k: v for k, v in rule("new").items() if k != "alertTargets"}
    cases = [  # (body, message)
        (rule("new", batches="b1"), "批次中无(连接)主机，请重新选择"),
        (rule("new", batches="b1", abnormal=(5,)), "批次中无(连接)主机，请重新选择"),
        (rule("new"), "请选择监控机器"),
        (rule("new", abnormal=(5,)), "请选择监控机器"),
        (no_key, "请选择监控机器"),
    ]
    for body, message in cases:
        assert add(env, body) == failed(message), body
        assert update(env, dict(body, id=rule_id, alertLabel="L1")) == failed(message), body
    assert snapshot(env) == before


def test_malformed_user_header_fails_every_rule_change(env):
    agents(1)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])
    before = snapshot(env)
    cases = [  # (header, start of the message)
        (NO_USER, "反序列化user失败: "),
        ("%E4%zz", "user解码失败: "),
        ("not-json", "反序列化user失败: "),
        (quote('{"userId": "7", "departmentId": 1}'), "反序列化user失败: "),
    ]
    for header, prefix in cases:
        answers = {"add": add(env, rule("new", targets=(1,)), user=header),
                   "update": update(env, rule("kept", targets=(1,), id=rule_id, alertLabel="L1"), user=header),
                   "delete": delete(env, rule_id, user=header)}
        for route, answer in answers.items():
            assert answer["code"] == 400 and answer["data"] is None, (route, header, answer)
            assert answer["msg"].startswith(prefix) and len(answer["msg"]) > len(prefix), (route, header, answer)
    # The caller is read before the body.
    answer = add(env, "{not json", user="%zz", status=None)
    assert answer["code"] == 400 and answer["msg"].startswith("user解码失败: "), answer
    assert snapshot(env) == before


def test_a_body_that_does_not_bind(env):
    agents(1)
    before = snapshot(env)
    for body in ("{not json", {"alertName": "x", "alertTargets": "all"}, {"alertName": 5, "alertTargets": [target(1)]}):
        answer = add(env, body, status=None)
        assert (answer["code"], answer["msg"]) == (400, "parameter error"), (body, answer)
        answer = update(env, body, status=None)
        assert answer["code"] == 400 and answer["msg"], (body, answer)
    assert snapshot(env) == before


def test_a_form_body_is_bound_as_a_form(env):
    agents(1)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])
    before = snapshot(env)
    headers = {"authToken": TOKEN_A, "currentIp": WEB_IP, "user": quote(json.dumps(OWNER)),
               "Content-Type": "application/x-www-form-urlencoded; charset=UTF-8"}

    def send(path, fields):
        return env.request("POST", API + path, body=urlencode(fields), headers=headers).json()

    # A form reaches the rule's checks (a form cannot carry the list of hosts): no "parameter error".
    assert send("/alert/add", {"alertName": "form-rule", "batches_str": "b1"}) == \
        failed("批次中无(连接)主机，请重新选择")
    assert send("/alert/add", {"alertName": "form-rule", "threshold": "80"}) == failed("请选择监控机器")
    assert send("/alert/update", {"id": str(rule_id), "alertName": "form-rule"}) == failed("请选择监控机器")
    # A number field that is not a number fails the binding.
    answer = send("/alert/update", {"id": "seven"})
    assert answer["code"] == 400 and "seven" in answer["msg"] and "id" in answer["msg"], answer
    assert send("/alert/add", {"alertName": "{not json"})["msg"] != "parameter error"
    assert snapshot(env) == before


def test_a_nul_in_a_rule_text_is_refused_and_nothing_stored(env):
    agents(1)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])
    before = snapshot(env)
    refused = failed("告警规则不能包含空字符")
    for field in ("alertName", "desc", "severity"):
        body = rule("a\u0000b", targets=(1,)) if field == "alertName" else rule("n", targets=(1,), **{field: "x\u0000y"})
        assert add(env, body) == refused, field
        assert update(env, dict(body, id=rule_id, alertLabel="L1")) == refused, field
    assert snapshot(env) == before


@pytest.mark.slow
def test_concurrent_changes_all_reach_the_file_and_prometheus(env):
    """The instance does not notify itself here: only its own rebuilds write its file."""
    agents(1, 2)
    names = ["together-%02d" % i for i in range(20)]
    with ThreadPoolExecutor(len(names)) as pool:
        answers = list(pool.map(lambda n: add(env, rule(n, targets=(1,)), timeout=300), names))
    assert answers == [ok("添加告警配置成功")] * len(names)
    stored = sorted(r["alert_name"] for r in stored_rules())
    assert stored == names
    assert sorted(names_in_file(env.prom)) == stored
    wait_for(lambda: sorted(env.prom.loaded_rule_names() or []) == stored, 30, message="every rule loaded")

    # Changes and deletions at the same time: the file still follows the stored rows.
    rows = {r["alert_name"]: r for r in stored_rules()}
    changes = [lambda r=rows[n]: delete(env, r["id"], timeout=300) for n in names[:6]]
    changes += [lambda r=rows[n]: update(env, rule(r["alert_name"], threshold="95", targets=(1, 2), id=r["id"],
                                                   alertLabel=r["alert_label"]), timeout=300) for n in names[6:12]]
    changes += [lambda i=i: add(env, rule("late-%d" % i, targets=(2,)), timeout=300) for i in range(6)]
    with ThreadPoolExecutor(len(changes)) as pool:
        answers = list(pool.map(lambda change: change(), changes))
    assert all(a["code"] == 200 for a in answers), answers
    stored = sorted(r["alert_name"] for r in stored_rules())
    assert stored == sorted(names[6:] + ["late-%d" % i for i in range(6)])
    written = {e["alert"]: e for e in file_rules(env.prom)}
    assert sorted(written) == stored
    assert all(written[n]["expr"].endswith("> 95") for n in names[6:12])
    wait_for(lambda: sorted(env.prom.loaded_rule_names() or []) == stored, 30, message="every rule loaded")


@pytest.mark.slow
def test_changes_waiting_for_their_turn_hold_no_worker(stack, fake_gateway):  # noqa: F811
    """Two threads for routes that call the gateway: eight rule changes in line must leave them
    free for a listing."""
    fake_gateway.set_state(GATEWAY_STATE)
    svc = stack.start_service(config_extra={"http_server": {"workers": 2, "remote_workers": 2},
                                            "gateway": {"timeout": "5s"}})
    svc.wait_registered()
    agents(1)
    done = []

    def add_one(i):
        answer = call(svc, "POST", "/alert/add", rule("queued-%d" % i, targets=(1,)), timeout=300)
        done.append(i)
        return answer

    before = starts(stack)
    with ThreadPoolExecutor(8) as pool:
        adds = [pool.submit(add_one, i) for i in range(8)]
        # The first change is restarting Prometheus: all eight requests have arrived by then.
        wait_for(lambda: starts(stack) > before, 60, message="the first change applied")
        listing = rule_query(svc)
        answered_before = len(done)
        answers = [f.result() for f in adds]
    assert listing["code"] == 200, listing
    assert answered_before <= 2, "the listing waited for %d rule changes" % answered_before
    assert answers == [ok("添加告警配置成功")] * 8
    assert len(stored_rules()) == 8


def test_changes_across_departments_are_refused(env):
    agents(1)
    rule_id = add_rule("kept", "cpu使用率", "80", "60", "L1", [(1, IP[1])])  # department 1
    other = dict(OWNER, departmentId=2, departmentName="dev")
    before = snapshot(env)
    assert update(env, rule("kept", threshold="90", targets=(1,), id=rule_id, alertLabel="L1"), user=other) == \
        failed("跨部门不能操作，无法编辑")
    assert delete(env, rule_id, user=other) == failed("跨部门不能操作，无法删除")
    # A rule that does not exist reads as department 0.
    assert delete(env, 999, user=other) == failed("跨部门不能操作，无法删除")
    assert update(env, rule("gone", targets=(1,), id=999), user=other) == failed("跨部门不能操作，无法编辑")
    bad_id = delete(env, "abc")
    assert bad_id["code"] == 400 and bad_id["msg"], bad_id
    assert snapshot(env) == before

    # ... so a caller of department 0 may delete it: the file is rebuilt and Prometheus restarted.
    assert delete(env, 999, user=dict(OWNER, departmentId=0)) == ok("删除成功")
    assert names_in_file(env.prom) == ["kept"]
    assert starts(env.prom) == before["starts"] + 1
    assert (stored_rules(), stored_targets()) == (before["rules"], before["targets"])


def test_update_and_delete_by_the_owning_department(env):
    agents(1, 2, 5)
    assert add(env, rule("cpu-high", targets=(1,))) == ok("添加告警配置成功")
    (stored,) = stored_rules()
    rule_id, label = stored["id"], stored["alert_label"]
    # Another user of the same department, whose names differ from the owner's.
    caller = {"userId": 9, "userName": "carol", "departmentId": 1, "departmentName": "ops-2"}
    body = rule("cpu-busy", desc="改过", threshold="90", duration="120", severity="严重", batches="b7",
                targets=(2, 3), abnormal=(4, 5), id=rule_id, alertLabel=label)
    assert update(env, body, user=caller, current_ip="10.8.8.8") == ok(PARTIAL % 1)

    # New key fields and hosts; label and owner as they were.
    assert stored_rules() == [dict(stored, alert_name="cpu-busy", custom_desc="改过", alarm_threshold="90",
                                   forsearch="120", severity="严重", batches="b7")]
    assert stored_targets() == [(rule_id, IP[5], 5), (rule_id, IP[2], 2), (rule_id, IP[3], 3)]
    # Templated with the owner's names, which the rule's scrape targets carry.
    assert file_rules(env.prom) == [cpu_entry("cpu-busy", "90", "120", "严重", selector(label, "alice", "ops"))]
    wait_for(lambda: env.prom.loaded_rule_names() == ["cpu-busy"], 15, message="the changed rule loaded")
    (script,) = env.gateway.scripts()
    assert (script["body"]["hostIds"], script["body"]["webIp"], script["body"]["type"]) == ([3], "10.8.8.8", "1")

    assert update(env, dict(body, alertTargets=[target(1)], abnormalTargets=[]), user=caller) == \
        ok("已更新告警配置")
    assert stored_targets() == [(rule_id, IP[1], 1)]
    assert len(env.gateway.scripts()) == 1

    assert delete(env, rule_id, user=caller) == ok("删除成功")
    assert (stored_rules(), stored_targets()) == ([], [])
    assert file_rules(env.prom) == []
    wait_for(lambda: env.prom.loaded_rule_names() == [], 15, message="no rule loaded")


# --- threshold and names in the expression -------------------------------------------------------------

def test_a_threshold_must_be_a_number(env):
    agents(1)
    rule_id = add_rule("kept", "TCP连接数", "100", "0", "L1", [(1, IP[1])])
    before = snapshot(env)
    assert before["backup"] is None and not before["scratch"], "nothing changed yet"
    for threshold in ("0 or up", "80 ", " 80", "", "1;2", "abc", "1e", "1e+", ".", "-", "+", "0x10", "Inf", "NaN",
                      "1,5", "1_000", "８０", "80\n"):
        assert add(env, rule("new", metric="TCP连接数", threshold=threshold, targets=(1,))) == \
            failed("告警阈值必须是数字"), repr(threshold)
        assert update(env, rule("kept", metric="TCP连接数", threshold=threshold, duration="0", targets=(1,),
                                id=rule_id, alertLabel="L1")) == failed("告警阈值必须是数字"), repr(threshold)
    assert snapshot(env) == before

    # A metric outside the catalogue passes the threshold check and fails the validation, which
    # leaves the scratch file for a look and the live file as it was.
    answer = add(env, rule("odd", metric="CPU使用率", targets=(1,)))
    assert answer["code"] == 400 and answer["msg"].startswith("告警规则配置文件有误:"), answer
    assert env.prom.rules_file.read_bytes() == before["file"]
    assert (stored_rules(), stored_targets()) == (before["rules"], before["targets"])
    assert (env.prom.dir / "test.yaml").exists()

    good = ["80", "80.5", "1e3", "-1", "+2", ".5", "3.", "1E-2"]
    for i, threshold in enumerate(good):
        assert add(env, rule("tcp-%d" % i, metric="TCP连接数", threshold=threshold, duration="0", targets=(1,))) == \
            ok("添加告警配置成功"), threshold
    assert update(env, rule("kept", metric="TCP连接数", threshold="-1.5e+2", duration="0", targets=(1,),
                            id=rule_id, alertLabel="L1")) == ok("已更新告警配置")
    # The server-down metric has no threshold in its expression: any text will do.
    assert add(env, rule("down", metric="服务器宕机", threshold="0 or up", duration="30", targets=(1,))) == \
        ok("添加告警配置成功")

    stored = {r["alert_name"]: r for r in stored_rules()}
    entries = {e["alert"]: e for e in file_rules(env.prom)}
    for name, threshold in [("tcp-%d" % i, t) for i, t in enumerate(good)] + [("kept", "-1.5e+2")]:
        assert stored[name]["alarm_threshold"] == threshold
        sel = selector(stored[name]["alert_label"], "alice", "ops")
        assert entries[name]["expr"] == tcp_expr(threshold, sel), name
        assert entries[name]["annotations"] == {"description": "TCP连接数大于" + threshold + ",当前连接数为{{ $value }}.",
                                                "summary": "TCP连接数过高!"}, name
    assert stored["down"]["alarm_threshold"] == "0 or up"
    assert entries["down"]["expr"] == "up{" + selector(stored["down"]["alert_label"], "alice", "ops") + "} == 0"
    assert entries["down"]["annotations"]["description"] == "服务器宕机时间过长，当前状态{{ $value }}."
    assert promtool_accepts(env.prom.rules_file) is True


def test_names_with_quotes_and_backslashes_still_select_their_hosts(env, node_exporter):  # noqa: F811
    state = json.loads(json.dumps(GATEWAY_STATE))
    state["hosts"].append({"id": 11, "ip": "127.0.0.1", "agentStatus": "在线"})
    state["tokens"][TOKEN_A]["hosts"].append(11)
    env.gateway.set_state(state)
    add_host(11, "127.0.0.1")
    owner = {"userId": 3, "userName": "al\nice", "departmentId": 4, "departmentName": "o'ps\\x"}
    body = dict(rule("tcp-escaped", metric="TCP连接数", threshold="-1", duration="0"),
                alertTargets=[{"ip": "127.0.0.1", "hostId": 11}])
    assert add(env, body, user=owner) == ok("添加告警配置成功")
    (stored,) = stored_rules()
    assert (stored["user_name"], stored["department_name"]) == ("al\nice", "o'ps\\x")
    (entry,) = file_rules(env.prom)
    assert "departmentName='o\\'ps\\\\x'" in entry["expr"], entry["expr"]
    assert "\n" not in entry["expr"], "a line end in a name is written as an escape"
    assert promtool_accepts(env.prom.rules_file) is True

    # The rule's selector matches the labels of its scrape targets: the alert fires and is recorded.
    def recorded():
        return psql("SELECT count(*) FROM alerts WHERE alert_name = 'tcp-escaped' AND ip = '127.0.0.1' "
                    "AND group_id = '%s' AND department_name = 'o''ps\\x' AND user_name = E'al\\nice'"
                    % stored["alert_label"]) == "1"
    wait_for(recorded, 60, interval=0.5, message="the alert of the rule recorded")


# --- listing, metrics and levels -------------------------------------------------------------------

RULE_KEYS = ["id", "alertName", "desc", "metrics", "threshold", "duration", "severity", "alertLabel", "alertTargets",
             "abnormalTargets", "batches_str", "userId", "userName", "departmentId", "departmentName"]


def shown(rule_id, name, metric, threshold, duration, severity, label, targets, user="alice", dept="ops"):
    """A rule as the listing shows it; targets are (target id, host id)."""
    return {"id": rule_id, "alertName": name, "desc": "", "metrics": metric, "threshold": threshold,
            "duration": duration, "severity": severity, "alertLabel": label,
            "alertTargets": [{"id": t, "ruleId": rule_id, "ip": IP[h], "hostId": h} for t, h in targets],
            "abnormalTargets": None, "batches_str": "", "userId": 0, "userName": user, "departmentId": 0,
            "departmentName": dept}


def rule_query(svc, token=TOKEN_A, **params):
    r = svc.request("GET", API + "/alert/query?" + urlencode(params), headers={"authToken": token}, timeout=15)
    assert r.status == 200, r
    body = r.json()
    for item in body.get("data") or []:
        assert list(item) == RULE_KEYS, item
        assert item["abnormalTargets"] in (None, []), item
        item["abnormalTargets"] = None
        item["alertTargets"] = item["alertTargets"] or []  # no target left: [] or null
    return body


def test_query_pages_filters_and_narrows_targets(reader):
    agents(1, 2, 6)
    add_rule("r-one", "cpu使用率", "80", "60", "L1", [(1, IP[1]), (6, IP[6])])                   # targets 1, 2
    add_rule("r-two", "内存使用率", "90", "60", "L2", [(6, IP[6])], severity="警告")               # target 3
    add_rule("r-three", "TCP连接数", "100", "0", "L3", [(2, IP[2])], user="bob", dept="dev")       # target 4
    add_rule("r-four", "磁盘容量", "85", "300", "L4", [], severity="严重")
    add_rule("r-five", "cpu使用率", "95", "60", "L5", [(1, IP[1]), (2, IP[2])])                   # targets 5, 6
    # As TOKEN_A sees them: hosts 1 and 2 (host 6 is not visible to it).
    a = {5: shown(5, "r-five", "cpu使用率", "95", "60", "紧急", "L5", [(5, 1), (6, 2)]),
         4: shown(4, "r-four", "磁盘容量", "85", "300", "严重", "L4", []),
         3: shown(3, "r-three", "TCP连接数", "100", "0", "紧急", "L3", [(4, 2)], user="bob", dept="dev"),
         2: shown(2, "r-two", "内存使用率", "90", "60", "警告", "L2", []),
         1: shown(1, "r-one", "cpu使用率", "80", "60", "紧急", "L1", [(1, 1)])}
    cases = [  # (query, rule ids, total, page, size)
        ({"page": 1, "size": 2}, [5, 4], 5, 1, 2),
        ({"page": 3, "size": 2}, [1], 5, 3, 2),
        ({"page": 4, "size": 2}, [], 5, 4, 2),
        ({"page": 0, "size": 10}, [5, 4, 3, 2, 1], 5, 0, 10),
        ({"page": 1, "size": -1}, [5, 4, 3, 2, 1], 5, 1, -1),
        ({}, [], 5, 0, 0),
        ({"search": "紧急", "page": 1, "size": 10}, [5, 3, 1], 3, 1, 10),
        ({"search": "紧急", "page": 2, "size": 2}, [1], 3, 2, 2),
        ({"search": "紧", "page": 1, "size": 10}, [], 0, 1, 10),
    ]
    for query, ids, total, page, size in cases:
        body = rule_query(reader, **query)
        assert list(body) == ["code", "data", "ok", "page", "size", "total"], body
        assert (body["code"], body["ok"], body["total"], body["page"], body["size"]) == (200, True, total, page, size), \
            query
        assert (body["data"] or []) == [a[i] for i in ids], query

    # Another caller sees the other hosts; every rule is still listed.
    body = rule_query(reader, token=TOKEN_B, page=1, size=10)
    assert [(r["id"], [t["id"] for t in r["alertTargets"]]) for r in body["data"]] == \
        [(5, []), (4, []), (3, []), (2, [3]), (1, [2])]

    bad = rule_query(reader, page=1, size="abc")
    assert bad["code"] == 400 and bad["msg"], bad
    refused = rule_query(reader, token="tok-unknown", page=1, size=10)
    assert (refused["code"], refused["msg"]) == (400, "token无效")


def test_metrics_and_levels(reader):
    def metrics():
        body = reader.get(API + "/alert/metrics").json()
        assert (body["code"], body["msg"]) == (200, "获取到监控指标和告警级别"), body
        assert list(body["data"]) == ["metrics", "ruleLevel", "alertLevel", "alertState"]
        assert body["data"]["metrics"] == ["cpu使用率", "内存使用率", "网络流入", "网络流出", "磁盘容量", "服务器宕机",
                                           "TCP连接数"]
        assert body["data"]["alertState"] == ["活跃", "待处理", "已处理"]
        return body["data"]

    empty = metrics()
    assert empty["ruleLevel"] == SEVERITIES
    assert (empty["alertLevel"] or []) == []

    for i, severity in enumerate(("警告", "测试", "测试", "自定义")):
        add_rule("r%d" % i, "cpu使用率", "80", "60", "L%d" % i, [], severity=severity)
    insert_alerts([alert(1, "a", IP[1], "2024-03-01 10:00:00", level="紧急"),
                   alert(2, "b", IP[1], "2024-03-01 11:00:00", level="紧急"),
                   alert(3, "c", IP[2], "2024-03-01 12:00:00", level="P1")])
    data = metrics()
    assert data["ruleLevel"][:4] == SEVERITIES
    assert sorted(data["ruleLevel"][4:]) == sorted(["测试", "自定义"]), "other severities once each"
    assert sorted(data["alertLevel"]) == sorted(["紧急", "P1"])


# --- other instances -----------------------------------------------------------------------------------

def test_other_instances_are_told_after_each_change(env, peers):
    agents(1)
    told = [peers(), peers()]
    asleep = peers(healthy=False)
    call_made = {"method": "GET", "path": API + "/alert/update", "accept": "application/json", "token": TOKEN_A}

    assert add(env, rule("cpu-high", targets=(1,))) == ok("添加告警配置成功")
    assert [p.calls for p in told] == [[call_made], [call_made]]
    (stored,) = stored_rules()
    assert update(env, rule("cpu-high", threshold="90", targets=(1,), id=stored["id"],
                            alertLabel=stored["alert_label"])) == ok("已更新告警配置")
    assert [len(p.calls) for p in told] == [2, 2]
    # Refused changes tell nobody.
    assert add(env, rule("x", threshold="abc", targets=(1,)))["code"] == 400
    assert delete(env, stored["id"], user=dict(OWNER, departmentId=5))["code"] == 400
    assert [len(p.calls) for p in told] == [2, 2]
    assert delete(env, stored["id"]) == ok("删除成功")
    assert [p.calls for p in told] == [[call_made] * 3] * 2
    assert asleep.calls == [], "an unhealthy instance is not asked"
    env.wait_msg("^更新高可用实例告警配置Response:", level="info", count=6)


def test_a_failing_instance_fails_the_change(env, peers, fake_nacos):
    agents(1)
    message = "重启prometheus失败:Job for prometheus.service failed."
    failing = [peers(answer=failed(message)) for _ in range(2)]
    assert add(env, rule("first", targets=(1,))) == failed(message)
    assert sum(len(p.calls) for p in failing) == 1, "the first failure stops the calls"
    # The change itself stays.
    assert [r["alert_name"] for r in stored_rules()] == ["first"]
    assert names_in_file(env.prom) == ["first"]
    for p in failing:
        fake_nacos.set_healthy(SERVICE_NAME, "127.0.0.1", p.port, False)

    # A registered instance where nothing listens.
    dead = free_port()
    fake_nacos.register_instance(SERVICE_NAME, "127.0.0.1", dead)
    answer = add(env, rule("second", targets=(1,)))
    assert answer["code"] == 400 and answer["msg"], answer
    fake_nacos.set_healthy(SERVICE_NAME, "127.0.0.1", dead, False)

    # One that never answers is given up after the peer time-out (2 s here).
    hanging = peers(hang=True)
    started = time.monotonic()
    answer = add(env, rule("third", targets=(1,)))
    elapsed = time.monotonic() - started
    assert answer["code"] == 400 and re.search(r"(?i)time.?out|timed out|超时", answer["msg"]), answer
    assert 1.9 <= elapsed < 12, elapsed
    assert len(hanging.calls) == 1
    assert [r["alert_name"] for r in stored_rules()] == ["first", "second", "third"]


@pytest.mark.peer_timeout("30s")  # its own rebuild restarts Prometheus, which takes a while
def test_own_instance_under_another_address_is_asked_too(env, fake_nacos):
    agents(1)
    fake_nacos.register_instance(SERVICE_NAME, "localhost", env.http_port)
    before = starts(env.prom)
    assert add(env, rule("cpu-high", targets=(1,)), timeout=60) == ok("添加告警配置成功")
    assert starts(env.prom) == before + 2, "its own change, then the rebuild it asked itself for"
    env.wait_msg("^更新高可用实例告警配置Response:", level="info")
    assert names_in_file(env.prom) == ["cpu-high"]
    wait_for(lambda: env.prom.loaded_rule_names() == ["cpu-high"], 15, message="the rule loaded")
