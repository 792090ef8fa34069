"""Start-up: reading config.yaml, the remote document, the gateway document."""

import json
import os
import re

import pytest
import yaml

from harness import (GROUP, INIT_DATA_ID, OLD_INIT_DATA_ID, REMOTE_DATA_ID,
                     free_port, parse_log_line, to_yaml, wait_for)

LOAD_FAILED = re.compile(r"^failed to load configure, exit\.\. (\S.*)$", re.M)
NACOS_FAILED = "nacos init failed,exit...:"

# --- local configuration --------------------------------------------------


def test_missing_config_file_ends_with_255(service):
    svc = service(write_config=False, remote=None, wait_http=False)
    assert svc.wait_exit() == 255
    out = svc.stdout()
    assert "open ./config.yaml failed! err = " in out
    assert LOAD_FAILED.search(out), out
    assert not svc.log_path.exists()


@pytest.mark.parametrize("broken_part", [
    "monitor_server: [\n",
    "http_server:\n  port: \"1\"\n ip: 127.0.0.1\n",
    "monitor_server:\n  ip: \"127.0.0.1\n",
    "http_server: [127.0.0.1, 8080]\n",
    "monitor_server: just-a-word\n",
    "- nacos\n- http_server\n",
], ids=["open-flow", "bad-indent", "open-quote", "list-for-section", "scalar-for-section",
        "list-document"])
def test_config_file_that_does_not_fit_ends_with_255(service, fake_nacos, broken_part):
    if broken_part.startswith("- "):
        text = broken_part
    else:  # a usable nacos section first: nothing of it may be used
        text = to_yaml({"nacos": {"user_name": fake_nacos.user, "password": fake_nacos.password,
                                  "ip": "127.0.0.1", "port": str(fake_nacos.port)}}) + broken_part
    svc = service(config_text=text, remote=None, wait_http=False)
    assert svc.wait_exit() == 255
    out = svc.stdout()
    assert "yaml Unmarshal ./config.yaml failed!" in out
    assert LOAD_FAILED.search(out), out
    assert fake_nacos.calls() == [], "nothing of a document that failed may be used"


@pytest.mark.parametrize("variant", ["numbers-unquoted", "unknown-keys"])
def test_config_variants_that_still_start(service, base_remote_doc, variant):
    port = free_port()
    if variant == "numbers-unquoted":
        config = {"nacos": {"port": service.nacos.port}, "http_server": {"port": port},
                  "monitor_server": {"port": int(os.environ.get("VORN_PROM_PORT", "9090"))}}
        remote_overrides = None
    else:
        config = {"http_server": {"port": str(port), "tls": False}, "nacos": {"namespace": "x"},
                  "unheard_of": {"a": [1, 2]}}
        remote_overrides = {"log": {"colour": "never"}, "extra_section": {"k": "v"}}
    svc = service(config, remote_overrides=remote_overrides)
    assert svc.http_port == port
    instance = svc.wait_registered()
    assert (instance["ip"], instance["port"]) == ("127.0.0.1", port)


# Values that parse but that the service cannot run with: the start ends with status 1 before
# any connection, and the whole key is named on standard error, where the log goes until the
# remote document's log section is read.
REFUSED_SETTINGS = [
    ("http_server.metrics_allow", ["127.0.0.0/8", "10.0.0.0/33"]),
    ("http_server.metrics_allow", "localhost"),
    ("monitor_server.apply", "hot-swap"),
    ("web_terminal.idle_timeout", "-1m"),
    ("alertmanager.url", "http://127.0.0.1:9093/api/v2"),
    ("alertmanager.url", "https://127.0.0.1:9093"),
    ("alertmanager.silence_max", "-5m"),
    ("gateway.instance_refresh", "-10s"),
    ("gateway.breaker_after", -1),
    ("gateway.breaker_open_max", "-30s"),
]


@pytest.mark.parametrize("center", ["up", "down"])
@pytest.mark.parametrize("setting, value", REFUSED_SETTINGS)
def test_refused_setting_ends_with_1_naming_its_key(service, fake_nacos, setting, value, center):
    section, key = setting.split(".")
    config = {section: {key: value}}
    if center == "down":
        config["nacos"] = {"port": str(free_port())}
    svc = service(config, wait_http=False)
    assert svc.wait_exit(30) == 1, svc.dump()
    err = svc.stderr()
    assert re.search(r"^refused setting %s: \S" % re.escape(setting), err, re.M), err
    records = [parse_log_line(l) for l in err.splitlines()]
    assert [r for r in records if r and r["level"] == "error"
            and r["msg"].startswith("refused setting %s: " % setting)], err
    assert NACOS_FAILED not in err, "nothing is tried with a refused setting"
    assert fake_nacos.calls() == [] and fake_nacos.instances() == [], "a refused start calls no one"
    assert not svc.log_path.exists()


# --- Nacos at start ---------------------------------------------------------


@pytest.mark.parametrize("broken", ["nothing-listening", "wrong-password"])
def test_nacos_unusable_at_start_ends_with_255(service, fake_nacos, broken):
    if broken == "nothing-listening":
        config = {"nacos": {"port": str(free_port())}}
    else:
        config = {"nacos": {"password": fake_nacos.password + "-wrong"}}
    svc = service(config, wait_http=False)
    assert svc.wait_exit() == 255
    err = svc.stderr()
    assert NACOS_FAILED in err
    assert err.split(NACOS_FAILED, 1)[1].strip(), "the error text follows the message"
    assert not svc.log_path.exists(), "the log file belongs to a configured logger"
    assert fake_nacos.config(REMOTE_DATA_ID)["content"] == svc.remote_text
    assert fake_nacos.instances() == []


@pytest.mark.parametrize("document", [
    "log: [\n",
    "log:\n  level: debug\n  max_file: many\n",
    "redis_server:\n  defaultDB: first\n",
], ids=["syntax", "text-for-integer", "text-for-defaultDB"])
def test_remote_document_that_does_not_parse_ends_with_255(service, fake_nacos, document):
    svc = service(remote=document, wait_http=False)
    assert svc.wait_exit() == 255
    err = svc.stderr()
    assert NACOS_FAILED in err and "解析nacos yaml配置失败: " in err, err
    assert fake_nacos.config(REMOTE_DATA_ID)["content"] == document, "must not be replaced"
    assert fake_nacos.instances() == []
    assert not svc.log_path.exists()


# --- default remote document ----------------------------------------------

SPECIAL_PASSWORDS = {"default_db_password": 'p@ss: #word "q',
                     "default_redis_password": "-[x], {y} 'z' \\ end"}

COMMENTS = [  # key, comment, blanks before "#"
    ("driver", "可选stdout和file。stdout:输出到终端控制台;file:输出到path下的指定文件。", 2),
    ("server_name", "微服务组件名字", 1),
    ("port", "postgresql默认端口是5432", 2),
    ("data_base", "数据库名字", 1),
    ("deploy_mode", "分为单机模式和哨兵模式:standalone、sentinel", 1),
    ("dialTimeout", "redis连接超时时间.默认5s", 1),
]


def expected_default_document(passwords):
    return {
        "log": {"level": "debug", "driver": "file", "path": "./log/vorn-monitor.log",
                "max_file": 3, "max_size": 10485760},
        "http_server": {"server_name": "vorn-plugin-monitor"},
        "psql_server": {"db_addr": "localhost", "port": "5432", "user_name": "zelta",
                        "password": passwords["default_db_password"],
                        "data_base": "vorn_plugin_monitor"},
        "redis_server": {"deploy_mode": "standalone", "host": "127.0.0.1:6379",
                         "master_name": "mymaster",
                         "password": passwords["default_redis_password"],
                         "defaultDB": 0, "dialTimeout": "5s"},
    }


@pytest.mark.parametrize("stored, passwords", [
    (None, None),
    ("", None),
    (" \n\t\n   \n", None),
    (None, SPECIAL_PASSWORDS),
], ids=["absent", "empty", "blank", "absent-special-passwords"])
def test_empty_store_gets_the_default_document(service, fake_nacos, install_passwords,
                                               stored, passwords):
    config = {"install": passwords} if passwords else None
    passwords = passwords or install_passwords
    svc = service(config, remote=stored, wait_http=False)

    def published():
        entry = fake_nacos.config(REMOTE_DATA_ID)
        return entry if entry and entry["content"].strip() else None
    entry = wait_for(published, message="default document")
    svc.settle().stop()  # how start-up goes on from here does not matter
    content = entry["content"]
    assert entry["type"] == "yaml"

    doc = yaml.safe_load(content)
    sentinels = doc["redis_server"].pop("sentinel_hosts")
    doc["psql_server"]["port"] = str(doc["psql_server"]["port"])
    expected = expected_default_document(passwords)
    assert doc == expected
    assert [list(doc)] + [list(s) for s in doc.values()] == \
        [list(expected)] + [list(s) for s in expected.values()], "keys in document order"

    assert content.startswith("\n"), "the document begins with an empty line"
    for line in content.split("\n"):
        assert line == "" or re.match(r"^[a-z_]+:$", line) or re.match(r"^  [A-Za-z_]+: \S", line), \
            "sections at the margin, keys two blanks in: %r" % line
    for key, comment, blanks in COMMENTS:
        pattern = r"^  %s: \S+ {%d}#%s$" % (key, blanks, re.escape(comment))
        assert re.search(pattern, content, re.M), "comment of %s: %s" % (key, pattern)

    out = svc.stdout()
    assert "未找到配置，发布默认配置\n" in out
    assert "yaml config published successfully: true" in out
    assert out.index("未找到配置，发布默认配置") < out.index("yaml config published successfully")

    hosts = str(sentinels).split(",")
    assert len(hosts) == 3 and all(re.fullmatch(r"[^\s:,]+:26379", h) for h in hosts), \
        "three placeholder sentinels on port 26379: %r" % sentinels


def test_existing_remote_document_is_kept(service, fake_nacos):
    svc = service()
    entry = fake_nacos.config(REMOTE_DATA_ID)
    assert (entry["content"], entry["type"]) == (svc.remote_text, "yaml")
    posts = [c for c in fake_nacos.calls("/nacos/v1/cs/configs", "POST")
             if c["params"].get("dataId") == REMOTE_DATA_ID]
    assert posts == []
    svc.stop()
    assert "未找到配置" not in svc.stdout()


def test_started_service_logs_its_address(service):
    svc = service()
    svc.wait_msg("^log init$", level="debug")
    svc.wait_msg("^http server init, listening on 127\\.0\\.0\\.1:%d$" % svc.http_port,
                 level="debug")
    assert svc.find_msgs("获取本机ip失败") == [], "the configured ip replaces the lookup"


# --- gateway route and permission document --------------------------------

GATEWAY_DOCUMENT = {
    "version": "2.3.0",
    "permissions": {
        "menu_permissions": [{
            "name": "plugin-monitor",
            "description": "监控主机管理",
            "type": "menu",
            "operation_permissions": [{
                "name": "plugin-monitor:operation",
                "description": "监控组件操作",
                "type": "operation",
            }],
        }],
        "add_permissions_to_roles": True,
    },
    "gateway": {
        "routes": [
            {"id": "webterminal", "uri": "lb://vorn-plugin-monitor",
             "predicates": "Path=/api/vorn-plugin-monitor/webterminal/**",
             "filters": ["StripPrefix=0"]},
            {"id": "vorn-plugin-monitor", "uri": "lb://vorn-plugin-monitor",
             "predicates": "Path=/api/vorn-plugin-monitor/**",
             "filters": ["StripPrefix=0", "AuthenticationFilter"]},
        ],
    },
}


def check_tab_indentation(text):
    """Each line is indented by one tab per open bracket before it."""
    depth = 0
    for line in text.strip("\n").split("\n"):
        body = line.lstrip("\t")
        indent = len(line) - len(body)
        assert not body.startswith(" "), "blank used for indentation: %r" % line
        want = depth - 1 if body[:1] in ("}", "]") else depth
        assert indent == want, "want %d tabs: %r" % (want, line)
        in_string = escaped = False
        for ch in body:
            if in_string:
                if escaped:
                    escaped = False
                elif ch == "\\":
                    escaped = True
                elif ch == '"':
                    in_string = False
            elif ch == '"':
                in_string = True
            elif ch in "{[":
                depth += 1
            elif ch in "}]":
                depth -= 1
    assert depth == 0


@pytest.mark.parametrize("before", ["nothing", "stale-documents"])
def test_gateway_document_is_replaced(service, fake_nacos, before):
    if before == "stale-documents":
        fake_nacos.publish(OLD_INIT_DATA_ID, '{"version": "1.0.0"}', type="json")
        fake_nacos.publish(INIT_DATA_ID, '{"version": "2.2.0"}', type="json")
    svc = service()
    configs = fake_nacos.configs()
    assert "%s@@%s" % (OLD_INIT_DATA_ID, GROUP) not in configs
    entry = configs["%s@@%s" % (INIT_DATA_ID, GROUP)]
    assert entry["type"] == "json"
    text = entry["content"]
    document = json.loads(text)
    assert document == GATEWAY_DOCUMENT
    assert json.dumps(document) == json.dumps(GATEWAY_DOCUMENT), "members in order"
    assert "监控主机管理" in text and "\\u" not in text, "non-ASCII text as UTF-8"
    check_tab_indentation(text)

    calls = fake_nacos.calls()

    def first(method, data_id):
        return next(i for i, c in enumerate(calls) if c["method"] == method
                    and c["path"] == "/nacos/v1/cs/configs"
                    and c["params"].get("dataId") == data_id and c["status"] == 200)
    deleted = first("DELETE", OLD_INIT_DATA_ID)
    assert calls[deleted]["params"].get("group") == GROUP
    assert first("GET", REMOTE_DATA_ID) < deleted < first("POST", INIT_DATA_ID)

    published = "permission config published successfully"
    assert svc.find_msgs(published) == [] and published not in svc.stderr(), \
        "written before the logger is set up, below its initial threshold"
