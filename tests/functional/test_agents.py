"""Host lists, agent operations and script results against the stand-in gateway, the real
PostgreSQL and the real Redis."""

import json
import os
import re
import subprocess
import time
import uuid

import pytest

from harness import API, psql, wait_for
from test_prometheus import add_host, add_rule, clean_tables

TOKEN_A = "tok-a-7f3e9b1c55"   # sees hosts 1, 2, 3 and batch 10
TOKEN_B = "tok-b-2d8a6c4e91"   # sees host 4 only


def host(id, ip, **kw):
    return dict({"id": id, "uuid": "uuid-%d" % id, "ip": ip, "departmentName": "dept-%d" % id, "departmentId": id,
                 "operatingSystem": "Debian", "architecture": "x86_64", "version": "12", "agentStatus": "在线",
                 "installTime": "2024-01-0%d 10:00:00" % id}, **kw)


STATE = {
    "hosts": [host(1, "10.0.0.10"), host(2, "10.0.0.9"), host(3, "10.0.0.3"), host(4, "10.0.0.4")],
    "batches": [{"id": 10, "name": "web", "userName": "alice", "createdAt": "2024-01-01", "description": "d",
                 "hostIds": [1, 2]},
                {"id": 11, "name": "db", "userName": "bob", "createdAt": "2024-01-02", "description": "",
                 "hostIds": [3]}],
    "tokens": {TOKEN_A: {"hosts": [1, 2, 3], "batches": [10, 11]}, TOKEN_B: {"hosts": [4], "batches": []}},
}


def redis(*args):
    env = os.environ
    out = subprocess.run(["redis-cli", "-h", env["VORN_REDIS_HOST"], "-p", env["VORN_REDIS_PORT"], "--no-auth-warning",
                          "-a", env["VORN_REDIS_PASSWORD"], *args], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def set_state(host_id, status):
    redis("SETEX", "monitor:id-%d" % host_id, "300",
          json.dumps({"Time": "2024-05-01T10:00:00+08:00", "Status": status}, ensure_ascii=False))


@pytest.fixture
def env(fake_gateway, service):
    """The gateway with the hosts above, clean tables and Redis keys, and a running service."""
    clean_tables()
    redis("DEL", "monitor_lock_key", "monitor:id-1", "monitor:id-2", "monitor:id-3", "monitor:id-4")
    fake_gateway.set_state(STATE)
    svc = service({"gateway": {"timeout": "2s"}})
    svc.gateway = fake_gateway
    yield svc
    redis("DEL", "monitor_lock_key", "monitor:id-1", "monitor:id-2", "monitor:id-3", "monitor:id-4")
    # No caller's token reaches a log line or a standard stream.
    for name, text in (("log", svc.log_text()), ("stdout", svc.stdout()), ("stderr", svc.stderr())):
        assert TOKEN_A not in text and TOKEN_B not in text, "a token in the service's %s" % name


def get(svc, path, token=TOKEN_A, **kw):
    return svc.request("GET", API + path, headers={"authToken": token}, **kw)


def post(svc, path, body, token=None):
    headers = {"authToken": token} if token else {}
    return svc.request("POST", API + path, body=body, headers=headers)


def opt(host_ids, web_ip="10.1.1.1:8443", token=TOKEN_A):
    return {"AuthToken": token, "webIp": web_ip, "hostIds": host_ids}


# --- host lists ------------------------------------------------------------------------------

def test_host_lists_per_token_in_address_order_with_agent_state(env):
    for hid, ip in ((1, "10.0.0.10"), (2, "10.0.0.9"), (4, "10.0.0.4")):
        add_host(hid, ip)
    set_state(2, "正在升级")
    body = get(env, "/hosts/lists?paged=false").json()
    assert body["code"] == 200 and body["total"] == 2 and (body["page"], body["size"]) == (0, 0)
    assert [h["ip"] for h in body["data"]] == ["10.0.0.9", "10.0.0.10"], "numeric address order"
    first = body["data"][0]
    assert list(first) == ["id", "hostId", "ip", "deptName", "operatingSystem", "version", "architecture",
                           "monitorVersion", "monitorAgentStatus", "registTime", "agentStatus"]
    assert (first["hostId"], first["deptName"], first["monitorVersion"], first["monitorAgentStatus"],
            first["registTime"], first["agentStatus"]) == (2, "dept-2", "1.6.1", "正在升级", "2024-01-01 00:00:00", "在线")
    assert body["data"][1]["monitorAgentStatus"] == ""

    # A stored value that is not a state shows as none and does not hide the other hosts' states.
    redis("SETEX", "monitor:id-2", "300", "not json")
    set_state(1, "正在卸载")
    body = get(env, "/hosts/lists").json()
    assert [h["monitorAgentStatus"] for h in body["data"]] == ["", "正在卸载"]

    assert [h["ip"] for h in get(env, "/hosts/lists", token=TOKEN_B).json()["data"]] == ["10.0.0.4"]
    page = get(env, "/hosts/lists?page=2&size=1").json()
    assert ([h["ip"] for h in page["data"]], page["total"], page["page"], page["size"]) == (["10.0.0.10"], 2, 2, 1)
    past = get(env, "/hosts/lists?page=9&size=10").json()
    assert (past["code"], past["msg"], past["data"]) == (400, "页码超出", None)
    assert get(env, "/hosts/lists?size=x").json()["code"] == 400

    not_installed = get(env, "/hosts/notInstalled").json()
    assert [h["ip"] for h in not_installed["data"]] == ["10.0.0.3"] and not_installed["total"] == 1
    assert list(not_installed["data"][0])[:3] == ["id", "uuid", "ip"]

    unknown = get(env, "/hosts/lists", token="nobody").json()
    assert (unknown["code"], unknown["msg"], unknown["data"]) == (400, "token无效", None)
    refused = get(env, "/hosts/notInstalled", token="nobody").json()
    assert (refused["code"], refused["msg"], refused["data"]) == (400, "token无效", [])


def test_search_reaches_the_gateway_form_encoded(env):
    add_host(3, "10.0.0.3")
    body = get(env, "/hosts/lists?search=" + "10.0.0.3%22%5C").json()
    assert [h["ip"] for h in body["data"]] == ["10.0.0.3"]
    call = env.gateway.calls("/api/hosts/list")[-1]
    assert call["query"] == ("paged=false&search=%40%7B%28ip+~+%2210.0.0.3%22+or+agentStatus+~+%2210.0.0.3%22+or+"
                             "osInfo+~+%2210.0.0.3%22+or+architecture+~+%2210.0.0.3%22%29%7D")
    assert call["headers"].get("AuthToken") == TOKEN_A and call["headers"].get("Accept") == "application/json"


def test_batches_and_their_hosts(env):
    body = get(env, "/hosts/batches").json()
    assert (body["code"], body["msg"]) == (200, "已获取全部批次")
    assert [b["id"] for b in body["data"]] == [11, 10]
    assert list(body["data"][0]) == ["id", "createdAt", "description", "name", "userName"]
    call = env.gateway.calls("/api/batches")[-1]
    assert call["query"] == "paged=false&sortBy=id&sortOrder=desc"
    assert call["headers"].get("Content-Type") == "application/json"

    hosts = get(env, "/hosts/batchIps?id=10").json()
    assert (hosts["code"], hosts["msg"]) == (200, "已获取批次内所有主机")
    assert [h["ip"] for h in hosts["data"]] == ["10.0.0.10", "10.0.0.9"]
    assert list(hosts["data"][0]) == ["id", "ip", "operatingSystem", "version", "agentStatus", "installTime"]

    env.gateway.set_failure("/api/batches", "code", code="500", message="批次服务不可用")
    failed = get(env, "/hosts/batches").json()
    assert (failed["code"], failed["msg"], failed["data"]) == (400, "批次服务不可用", None)


BATCH_HOST = {"id": 1, "ip": "10.0.0.10", "operatingSystem": "Debian", "version": "12", "agentStatus": "在线",
              "installTime": "2024-01-01 10:00:00"}


# (route, gateway path, the gateway's code and data, the data passed on); the list is passed on as
# the gateway sent it: an empty list stays empty, and a missing or null one is null.
@pytest.mark.parametrize("route, path, code, data, passed", [
    ("/hosts/batchIps?id=99", "/api/batches/ipList", "404", {"total": 0, "results": []}, []),
    ("/hosts/batchIps?id=99", "/api/batches/ipList", "404", {"total": 0, "results": None}, None),
    ("/hosts/batchIps?id=99", "/api/batches/ipList", "404", None, None),
    ("/hosts/batchIps?id=10", "/api/batches/ipList", "403", {"total": 1, "results": [BATCH_HOST]}, [BATCH_HOST]),
    ("/hosts/batchIps?id=10", "/api/batches/ipList", "0", {"total": 0}, None),
    ("/hosts/batchIps?id=10", "/api/batches/ipList", "0", {"total": 0, "results": []}, []),
    ("/hosts/batches", "/api/batches", "500", {"total": 0, "results": []}, []),
    ("/hosts/batches", "/api/batches", "500", {"total": 0}, None),
    ("/hosts/batches", "/api/batches", "0", {"total": 0}, None),
    ("/hosts/batches", "/api/batches", "0", {"total": 0, "results": None}, None),
    ("/hosts/batches", "/api/batches", "0", {"total": 0, "results": []}, []),
])
def test_batch_lists_are_passed_on_with_empty_apart_from_none(env, route, path, code, data, passed):
    env.gateway.set_failure(path, "code", code=code, message="网关答复", data=data)
    body = get(env, route).json()
    if code == "0":
        assert (body["code"], body["msg"]) == (200, "已获取全部批次" if path == "/api/batches" else "已获取批次内所有主机")
    else:
        assert (body["code"], body["msg"]) == (400, "网关答复")
    assert body["data"] == passed, body


@pytest.mark.parametrize("mode, message", [
    ("html", r"^invalid character '<' looking for beginning of value$"),
    ("hang", r"timed out"),
    ("close", r"."),
])
def test_gateway_faults_answer_fail_within_the_time_out(env, mode, message):
    add_host(1, "10.0.0.10")
    env.gateway.set_failure("*", mode)
    start = time.monotonic()
    body = get(env, "/hosts/lists", timeout=15).json()
    assert time.monotonic() - start < 5, "a hanging gateway is given up at the time-out (2 s)"
    assert body["code"] == 400 and re.search(message, body["msg"]), body
    env.gateway.clear_failure()
    assert get(env, "/hosts/lists").json()["total"] == 1


def test_no_gateway_instance(env, fake_nacos):
    fake_nacos.reset()
    body = get(env, "/hosts/lists").json()
    assert body["code"] == 400 and body["msg"], body


# --- agent operations -------------------------------------------------------------------------

def test_install_hands_the_command_to_the_gateway(env):
    body = post(env, "/agent/register", opt([1, 3], "10.1.1.1:8443")).json()
    assert body == {"code": 200, "data": None, "msg": "已开始注册监控组件"}
    script = env.gateway.scripts()[-1]
    assert script["token"] == TOKEN_A
    sent = script["body"]
    assert list(sent) == ["AuthToken", "timeout", "webIp", "type", "taskId", "hostIds", "command"]
    assert (sent["type"], sent["timeout"], sent["hostIds"], sent["webIp"]) == ("1", 300, [1, 3], "10.1.1.1:8443")
    assert uuid.UUID(sent["taskId"]).version == 4
    assert sent["command"].endswith("sh /tmp/install_node_exporter.sh 10.1.1.1:8443")
    assert "https://10.1.1.1:8443/zelta-manager/monitor/scripts/install_node_exporter.sh" in sent["command"]
    assert redis("KEYS", "monitor:id-*") == "", "installs keep no operation state"

    assert post(env, "/agent/register", opt([])).json()["msg"] == "请先勾选安装监控主机"


@pytest.mark.parametrize("path", ["/agent/register", "/agent/update", "/agent/remove"])
@pytest.mark.parametrize("web_ip", ["10.1.1.1;reboot", "10.1.1.1 x", "$(id)", "[::1", "a|b", ""])
def test_unsafe_web_address_is_refused_before_the_gateway(env, path, web_ip):
    add_host(1, "10.0.0.10")
    before = len(env.gateway.scripts())
    body = post(env, path, opt([1], web_ip)).json()
    assert (body["code"], body["msg"]) == (400, "webIp不是合法的主机地址")
    assert len(env.gateway.scripts()) == before
    assert redis("EXISTS", "monitor:id-1") == "0"


# (route, busy hosts, rule-bound hosts, answer, log line of the split) for requests of hosts 1
# and 2 where no command line goes out: the web address is then not looked at.
@pytest.mark.parametrize("path, busy, bound, answer, logged", [
    ("/agent/update", [1, 2], [], (400, "有2台机器正在进行其他操作，不能升级"),
     r"^IsExistKey 开始执行，输入 hostIDs: \[1 2\]$"),
    ("/agent/remove", [], [1, 2], (200, "正在卸载监控组件"), r"^noOtherStatusHostIds 为空，跳过 RunScripts 执行$"),
    ("/agent/remove", [2], [1], (400, "有1台机器正在进行其他操作，不能卸载"),
     r"^IsExistKey 返回 - otherStatusHostIds\(有其他操作\): \[2\], noOtherStatusHostIds\(无其他操作\): \[\]$"),
])
@pytest.mark.parametrize("web_ip", ["10.1.1.1;reboot", ""])
def test_web_address_is_checked_only_when_a_command_goes_out(env, path, busy, bound, answer, logged, web_ip):
    add_host(1, "10.0.0.10")
    add_host(2, "10.0.0.9")
    if bound:
        add_rule("cpu", "cpu使用率", "80", "60", "L1", [(h, "10.0.0.10" if h == 1 else "10.0.0.9") for h in bound])
    for h in busy:
        set_state(h, "正在升级")
    body = post(env, path, opt([1, 2], web_ip)).json()
    assert (body["code"], body["msg"]) == answer
    assert env.gateway.scripts() == [], "nothing is sent"
    for h in (1, 2):
        assert redis("EXISTS", "monitor:id-%d" % h) == ("1" if h in busy else "0")
    env.wait_msg(logged, level="info")
    verb = "升级" if path == "/agent/update" else "卸载"
    request = env.wait_msg(r"^正在%s监控agent:model\.MonitorOptRequest\{" % verb, level="info")[-1]["msg"]
    assert "HostIds:[]int{}" in request, request


def test_body_that_is_not_json_gets_400(env):
    r = env.request("POST", API + "/agent/update", body="not json", headers={"Content-Type": "application/json"})
    assert r.status == 400 and r.json()["code"] == 400
    assert r.json()["msg"].startswith("invalid"), r.json()
    r = env.request("POST", API + "/agent/register", body={"AuthToken": TOKEN_A, "hostIds": ["1"]})
    assert r.status == 400 and "hostIds" in r.json()["msg"]
    env.wait_msg(r"^  - json: cannot unmarshal", level="error")


def test_update_with_a_busy_host(env):
    set_state(2, "正在卸载")
    body = post(env, "/agent/update", opt([1, 2])).json()
    assert body == {"code": 400, "data": None, "msg": "有1台机器正在进行其他操作，不能升级"}
    sent = env.gateway.scripts()[-1]["body"]
    assert (sent["type"], sent["hostIds"]) == ("3", [1])
    assert sent["command"].endswith("sh /tmp/update_node_exporter.sh 10.1.1.1:8443")
    state = json.loads(redis("GET", "monitor:id-1"))
    assert state["Status"] == "正在升级"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)", state["Time"]), state
    assert 295 <= int(redis("TTL", "monitor:id-1")) <= 300
    assert json.loads(redis("GET", "monitor:id-2"))["Status"] == "正在卸载", "a busy host keeps its state"
    assert redis("EXISTS", "monitor_lock_key") == "0", "the lock is released"
    line = env.wait_msg(r"^正在升级监控agent:model\.MonitorOptRequest\{Timeout:300, WebIP:\"10\.1\.1\.1:8443\", "
                        r"Type:\"3\", TaskId:\"[0-9a-f-]{36}\", HostIds:\[\]int\{1\}, Command:", level="info")
    assert TOKEN_A not in line[0]["msg"]

    # All free: success.
    assert post(env, "/agent/update", opt([3])).json() == {"code": 200, "data": None, "msg": "已开始升级监控组件"}


def test_lock_held_elsewhere_treats_every_host_as_free_and_records_nothing(env):
    set_state(2, "正在升级")
    redis("SET", "monitor_lock_key", "another-instance", "EX", "60")
    body = post(env, "/agent/update", opt([1, 2])).json()
    assert body["msg"] == "已开始升级监控组件"
    assert env.gateway.scripts()[-1]["body"]["hostIds"] == [1, 2]
    assert redis("EXISTS", "monitor:id-1") == "0", "nothing is recorded without the lock"
    assert redis("GET", "monitor_lock_key") == "another-instance", "the other holder's lock is left alone"


def test_remove_and_test_remove_with_a_rule_bound_host(env):
    add_host(1, "10.0.0.10")
    add_host(2, "10.0.0.9")
    add_rule("cpu", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.10")])
    body = post(env, "/agent/testRemove", opt([1, 2, 3])).json()
    assert body == {"code": 400, "data": {"canNotRemove": [1]}, "msg": "不可以卸载的主机id列表"}
    assert post(env, "/agent/testRemove", opt([2])).json() == {"code": 200, "data": None, "msg": "可以全部卸载"}

    body = post(env, "/agent/remove", opt([1, 2, 3])).json()
    assert body == {"code": 200, "data": None, "msg": "正在卸载监控组件"}
    sent = env.gateway.scripts()[-1]["body"]
    assert (sent["type"], sent["hostIds"]) == ("2", [2]), "the rule-bound host and the unrecorded one are left out"
    assert sent["command"] == ("cd /tmp; curl -fsSL -o /tmp/remove_node_exporter.sh https://10.1.1.1:8443/"
                               "zelta-manager/monitor/scripts/remove_node_exporter.sh; sh /tmp/remove_node_exporter.sh")
    assert json.loads(redis("GET", "monitor:id-2"))["Status"] == "正在卸载"
    env.wait_msg(r"^过滤掉有关联告警规则的主机后，removeHostIds: \[2\]$")

    before = len(env.gateway.scripts())
    assert post(env, "/agent/remove", opt([1])).json()["msg"] == "正在卸载监控组件"
    assert len(env.gateway.scripts()) == before, "nothing left to send"
    assert post(env, "/agent/remove", opt([2])).json()["msg"] == "有1台机器正在进行其他操作，不能卸载"


def test_remove_agents_forgets_hosts(env):
    add_host(1, "10.0.0.10")
    add_host(2, "10.0.0.9")
    rule_id = add_rule("cpu", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.10")])
    set_state(2, "正在升级")
    body = post(env, "/removeAgents", {"hostIds": [1, 2, 3]}).json()
    assert body == {"code": 200, "data": {"success": [1], "failed": [2], "ignore": [3]}, "msg": "监控组件卸载agent数据统计"}
    assert psql("SELECT host_id FROM monitor_host_lists ORDER BY host_id") == "2"
    assert psql("SELECT count(*) FROM rule_targets") == "0"
    # The rebuild after the answer drops the rule left without hosts.
    wait_for(lambda: psql("SELECT count(*) FROM rules WHERE id = %d" % rule_id) == "0", 20,
             message="the rule without hosts deleted")
    assert not env.gateway.scripts(), "nothing runs on the hosts"

    bad = post(env, "/removeAgents", "{not json").json()
    assert bad["code"] == 400
    env.wait_msg("^解析agents出错:", level="error")


# --- script results -----------------------------------------------------------------------------

def result(host_id, type_, stdout, ip="10.0.0.10", token=TOKEN_A, sub_log="sl-1"):
    return {"AuthToken": token, "hostId": str(host_id), "type": type_, "taskId": "t", "stdout": stdout, "uuid": "u",
            "ip": ip, "deptName": "d", "departmentId": "1", "operatingSystem": "Debian", "architecture": "x86_64",
            "osVersion": "12", "subLogId": sub_log}


def test_script_results_for_each_type(env):
    cases = [  # (result, answer code, answer message, sub-log status, the table's row afterwards)
        (result(1, "1", "node_exporter 版本:1.2.3\n安装成功"), 200, "已安装监控组件", "成功", "1|10.0.0.10|1.2.3"),
        (result(1, "1", "已经安装"), 400, "该机器已经注册监控agent", "成功", "1|10.0.0.10|1.2.3"),
        (result(1, "3", "版本:1.0\n版本:1.7.0\n升级成功", ip="10.0.0.11"), 200, "已升级监控组件", "成功",
         "1|10.0.0.11|1.7.0"),
        # No version found: the stored one stays.
        (result(1, "3", "版本 未知\n升级成功", ip="10.0.0.11"), 200, "已升级监控组件", "成功", "1|10.0.0.11|1.7.0"),
        (result(1, "2", "error: no such file"), 400, "监控组件操作失败", "失败", "1|10.0.0.11|1.7.0"),
        (result(1, "2", "卸载成功"), 200, "已卸载监控组件", "成功", ""),
        (result("abc", "1", "安装成功"), 400, 'strconv.ParseInt: parsing "abc": invalid syntax', "成功", ""),
    ]
    for body, code, msg, status, row in cases:
        set_state(1, "正在升级")
        before = len(env.gateway.log_updates())
        answer = post(env, "/hosts/scriptResult", body).json()
        assert (answer["code"], answer["msg"]) == (code, msg), (body, answer)
        updates = env.gateway.log_updates()
        assert len(updates) == before + 1
        assert updates[-1]["body"] == {"subLogId": "sl-1", "stdout": body["stdout"], "status": status}
        assert updates[-1]["token"] == TOKEN_A
        assert psql("SELECT host_id || '|' || ip || '|' || monitor_version FROM monitor_host_lists") == row, body
        if body["hostId"] == "1":
            assert redis("EXISTS", "monitor:id-1") == "0", "the operation state is cleared whatever the outcome"

    # Another type: the state goes, nothing is answered.
    set_state(1, "正在升级")
    before = len(env.gateway.log_updates())
    r = env.request("POST", API + "/hosts/scriptResult", body=result(1, "4", "安装成功"))
    assert (r.status, r.body) == (200, b"")
    assert redis("EXISTS", "monitor:id-1") == "0"
    assert len(env.gateway.log_updates()) == before
    env.wait_msg("^脚本执行返回结果错误,请查看具体日志$", level="error")

    bad = env.request("POST", API + "/hosts/scriptResult", body='{"AuthToken":"%s","hostId":1}' % TOKEN_A).json()
    assert bad["code"] == 400 and "hostId" in bad["msg"]
    env.wait_msg("^解析出错:", level="error")
    logged = env.find_msgs("^执行脚本结果：")
    assert logged and all(TOKEN_A not in r["msg"] for r in logged)
    assert TOKEN_A not in env.log_text()


def test_install_end_to_end_through_the_gateway_callback(env):
    env.gateway.set_callback("http://127.0.0.1:%d%s/hosts/scriptResult" % (env.http_port, API))
    assert post(env, "/agent/register", opt([3])).json()["code"] == 200
    row = wait_for(lambda: psql("SELECT host_id || '|' || ip || '|' || monitor_version FROM monitor_host_lists"), 15,
                   message="the agent recorded from the script result")
    assert row == "3|10.0.0.3|1.6.1"
    assert [h["ip"] for h in get(env, "/hosts/lists").json()["data"]] == ["10.0.0.3"]
    assert [h["ip"] for h in get(env, "/hosts/notInstalled").json()["data"]] == ["10.0.0.9", "10.0.0.10"]
    assert json.loads(env.gateway.callbacks()[-1]["answer"])["msg"] == "已安装监控组件"


def test_redis_down_keeps_the_service_answering(env):
    add_host(1, "10.0.0.10")
    add_host(2, "10.0.0.9")
    stack = os.environ["VORN_STACK_SH"]
    subprocess.run(["bash", stack, "redis-stop", os.environ["VORN_STACK_DIR"]], check=True, timeout=60)
    try:
        body = get(env, "/hosts/lists", timeout=20).json()
        assert body["code"] == 200 and [h["monitorAgentStatus"] for h in body["data"]] == ["", ""], \
            "an unreadable state is empty"
        warned = env.find_msgs("^operation states not shown")
        assert len(warned) == 1, "Redis is asked once per listing and the failure logged once: %r" % warned
        body = post(env, "/agent/update", opt([1])).json()
        assert body["msg"] == "已开始升级监控组件", "without the lock every host counts as free"
    finally:
        subprocess.run(["bash", stack, "redis-start", os.environ["VORN_STACK_DIR"]], check=True, timeout=60)
    wait_for(lambda: get(env, "/hosts/lists").json()["code"] == 200, 20, message="service after Redis is back")
