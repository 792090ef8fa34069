"""Changes of the remote document while the service runs."""

import re

import pytest

from harness import REMOTE_DATA_ID, UNKNOWN_PATH, deep_merge, to_yaml, wait_for

RELOADED = "^远程yaml加载更新成功$"
LOG_RELOADED = "^log config hot-reload success$"
LOG_INIT = "^log init$"


def publish(nacos, base, overrides):
    nacos.publish(REMOTE_DATA_ID, to_yaml(deep_merge(base, overrides)))


def request_line(uri):
    """Pattern of the request-log message for a GET of uri answered 404."""
    return r"^status_code:404 latency_time:\S+ client_ip:\S+ req_method:GET req_uri:%s$" \
        % re.escape(uri)


@pytest.mark.parametrize("overrides", [
    {"log": {"max_file": 5}},
    {"log": {"max_size": 20971520}},
    {"log": {"level": "trace"}},
], ids=["max_file", "max_size", "level-trace"])
def test_changed_log_section_sets_the_logger_up_again(service, fake_nacos, base_remote_doc,
                                                      overrides):
    svc = service()
    svc.wait_msg(LOG_INIT)
    publish(fake_nacos, base_remote_doc, overrides)
    svc.wait_msg(RELOADED)
    messages = [r["msg"] for r in svc.log_records()]
    tail = [m for m in messages if re.search("|".join((LOG_INIT, LOG_RELOADED, RELOADED)), m)]
    assert tail == ["log init", "log init", "log config hot-reload success", "远程yaml加载更新成功"]
    assert svc.find_msgs(LOG_RELOADED)[0]["level"] == "debug"
    uri = UNKNOWN_PATH + "?after=reload"
    svc.get(uri)
    svc.wait_msg(request_line(uri), level="debug")


@pytest.mark.parametrize("overrides", [
    {"http_server": {"server_name": "renamed-later"}},
    {"not_a_section": {"k": "v"}},
], ids=["server_name", "unknown-section"])
def test_unchanged_log_section_leaves_the_logger_alone(service, fake_nacos, base_remote_doc,
                                                       overrides):
    svc = service()
    svc.wait_msg(LOG_INIT)
    publish(fake_nacos, base_remote_doc, overrides)
    svc.wait_msg(RELOADED)
    assert svc.count_msgs(LOG_INIT) == 1 and svc.count_msgs(LOG_RELOADED) == 0
    if "http_server" in overrides:
        assert [i["service"] for i in fake_nacos.instances()] == ["vorn-plugin-monitor"], \
            "the registration name stays until restart"


def test_info_level_silences_request_lines(service, fake_nacos, base_remote_doc):
    svc = service()
    before = UNKNOWN_PATH + "?phase=before"
    svc.get(before)
    svc.wait_msg(request_line(before))

    publish(fake_nacos, base_remote_doc, {"log": {"level": "info"}})
    probes = []

    def silenced():
        uri = "%s?phase=probe%d" % (UNKNOWN_PATH, len(probes))
        assert svc.get(uri).status == 404
        probes.append(uri)
        # Two probes in a row unlogged: the earlier one had a whole request's
        # time to reach the file.
        return len(probes) >= 2 and not any(svc.find_msgs(request_line(u)) for u in probes[-2:])
    wait_for(silenced, interval=0.1, message="request lines to stop")
    after = UNKNOWN_PATH + "?phase=after"
    assert svc.get(after).status == 404

    # Back to debug: its own success lines are the first ones written since.
    publish(fake_nacos, base_remote_doc, {"log": {"max_file": 4}})
    svc.wait_msg(RELOADED)
    assert svc.find_msgs(request_line(after)) == []
    assert svc.count_msgs(LOG_RELOADED) == 1 and svc.count_msgs(RELOADED) == 1, \
        "the change to info wrote no debug line"
    final = UNKNOWN_PATH + "?phase=final"
    svc.get(final)
    svc.wait_msg(request_line(final))


def test_debug_level_brings_request_lines_back(service, fake_nacos, base_remote_doc):
    svc = service(remote_overrides={"log": {"level": "info"}})
    before = UNKNOWN_PATH + "?phase=before"
    assert svc.get(before).status == 404
    publish(fake_nacos, base_remote_doc, {"log": {"level": "debug"}})
    svc.wait_msg(LOG_RELOADED)
    after = UNKNOWN_PATH + "?phase=after"
    svc.get(after)
    svc.wait_msg(request_line(after))
    assert svc.find_msgs(request_line(before)) == []
    assert svc.count_msgs(LOG_INIT) == 1, "the start-up line was below the info threshold"
    assert svc.find_msgs("^http server init") == []


@pytest.mark.parametrize("document", [
    "log: [\n",
    "log:\n  level: info\n  max_file: many\n",
], ids=["syntax", "text-for-integer"])
def test_document_that_does_not_parse_changes_nothing(service, fake_nacos, base_remote_doc,
                                                      document):
    svc = service()
    svc.wait_msg(LOG_INIT)
    fake_nacos.publish(REMOTE_DATA_ID, document)
    failure = svc.wait_msg("^配置更新解析失败: ", level="error")[0]
    assert failure["msg"] != "配置更新解析失败: ", "the parser's error follows"
    uri = UNKNOWN_PATH + "?after=bad"
    svc.get(uri)
    svc.wait_msg(request_line(uri))

    # The current document is still the original one: publishing it again
    # changes no section.
    fake_nacos.publish(REMOTE_DATA_ID, svc.remote_text)
    svc.wait_msg(RELOADED)
    assert svc.count_msgs(LOG_INIT) == 1 and svc.count_msgs(LOG_RELOADED) == 0


def test_new_log_path_moves_the_log(service, fake_nacos, base_remote_doc):
    svc = service()
    svc.wait_msg(LOG_INIT)
    new_path = "log/moved/monitor.log"
    publish(fake_nacos, base_remote_doc, {"log": {"path": "./" + new_path}})
    svc.wait_msg(LOG_RELOADED, path=new_path)
    svc.wait_msg(RELOADED, path=new_path)
    uri = UNKNOWN_PATH + "?after=move"
    svc.get(uri)
    svc.wait_msg(request_line(uri), path=new_path)
    assert svc.find_msgs(request_line(uri)) == []
    assert svc.find_msgs(LOG_RELOADED) == [] and svc.find_msgs(RELOADED) == []


LISTENER = "/v1/cs/configs/listener"


def test_config_check_applies_a_change_the_long_poll_cannot_report(service, fake_nacos,
                                                                   base_remote_doc):
    svc = service()
    svc.wait_msg(LOG_INIT)
    assert svc.check_config_now() is None
    assert svc.count_msgs(RELOADED) == 0, "an unchanged document is not applied again"

    # The long poll held now reports the next change; the polls after it are refused, so
    # nothing but the check can bring the change after that.
    fake_nacos.refuse("POST", LISTENER)
    publish(fake_nacos, base_remote_doc, {"log": {"max_file": 5}})
    svc.wait_msg(RELOADED)
    assert not fake_nacos.listeners(REMOTE_DATA_ID)

    publish(fake_nacos, base_remote_doc, {"log": {"max_file": 7}})
    assert svc.check_config_now() is None
    # Applied before the answer: no waiting here.
    assert svc.count_msgs(LOG_RELOADED) == 2 and svc.count_msgs(RELOADED) == 2
    assert svc.check_config_now() is None
    assert svc.count_msgs(RELOADED) == 2, "a change is applied once"


def test_config_check_answers_a_failed_read(service, fake_nacos):
    svc = service()
    svc.wait_msg(LOG_INIT)
    fake_nacos.refuse("GET", "/v1/cs/configs", status=503, message="center busy")
    error = svc.check_config_now()
    assert error is not None and "503" in error, error
    fake_nacos.refuse(None, None)
    assert svc.check_config_now() is None
