"""Start-up and hot reload of the database and Redis sections against the real servers."""

import os
import subprocess

import pytest

from harness import psql, REMOTE_DATA_ID, deep_merge, to_yaml

DB_FAILED = "db init failed, please check the config file: "
REDIS_FAILED = "redis db init failed, please check the config file: "


def publish(nacos, base, overrides):
    nacos.publish(REMOTE_DATA_ID, to_yaml(deep_merge(base, overrides)))


def test_start_creates_the_schema(service):
    svc = service()
    svc.wait_msg("^数据库初始化成功$", level="info")
    svc.wait_msg("^redis db init success$", level="debug")
    assert psql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                "WHERE table_schema = 'public'") == "alerts,monitor_host_lists,rule_targets,rules"
    assert psql("SELECT count(*) FROM pg_indexes WHERE indexname IN ('idx_alert', 'idx_alerts', 'idx_rule_ip')") == "3"
    assert os.environ["VORN_PG_PASSWORD"] not in svc.log_text()


@pytest.mark.parametrize("section, overrides, message, detail", [
    ("psql_server", {"password": "wrong-db-password"}, DB_FAILED, "password authentication failed"),
    ("psql_server", {"port": "1"}, DB_FAILED, ""),
    ("redis_server", {"host": "127.0.0.1:1"}, REDIS_FAILED, ""),
    ("redis_server", {"deploy_mode": "cluster"}, REDIS_FAILED, "unsupported Redis mode: cluster"),
    ("redis_server", {"dialTimeout": "0s"}, REDIS_FAILED, "context deadline exceeded"),
], ids=["db-password", "db-down", "redis-down", "redis-mode", "redis-no-time"])
def test_start_ends_with_255_when_a_store_is_unusable(service, section, overrides, message, detail):
    svc = service(remote_overrides={section: overrides}, wait_http=False)
    assert svc.wait_exit(timeout=20) == 255
    records = svc.find_msgs("^" + message)
    assert records and records[0]["level"] == "error", svc.log_text()
    assert detail in records[0]["msg"]
    assert "wrong-db-password" not in svc.log_text()


def test_sentinel_mode_at_start(service):
    env = os.environ
    svc = service(remote_overrides={"redis_server": {
        "deploy_mode": "sentinel", "host": "",
        "sentinel_hosts": "127.0.0.1:1,127.0.0.1:%s" % env["VORN_SENTINEL_PORT"],
        "master_name": "mymaster"}})
    svc.wait_msg("^redis db init success$")


def test_hot_reload_of_the_store_sections(service, fake_nacos, base_remote_doc):
    svc = service()
    svc.wait_msg("^数据库初始化成功$")
    checks_before = len(svc.find_msgs("^开始数据库表结构和索引检查...$"))

    # Only the log section: neither store is set up again.
    publish(fake_nacos, base_remote_doc, {"log": {"max_file": 4}})
    svc.wait_msg("^远程yaml加载更新成功$")
    assert len(svc.find_msgs("^开始数据库表结构和索引检查...$")) == checks_before
    assert not svc.find_msgs("^(postgresql|redis) db config hot-reload success$")

    # A wrong database password: logged, the old pool stays, the Redis step is not reached.
    wrong = {"psql_server": {"password": "wrong-db-password"}, "redis_server": {"defaultDB": 1}}
    publish(fake_nacos, base_remote_doc, wrong)
    failed = svc.wait_msg("^postgresql 加载更新失败: ", level="error")[0]
    assert "password authentication failed" in failed["msg"]
    assert not svc.find_msgs("^redis db config hot-reload success$")
    assert len(svc.find_msgs("^远程yaml加载更新成功$")) == 1

    # Back to the right password (Redis section unchanged since the last document): DBInit again.
    publish(fake_nacos, base_remote_doc, {"redis_server": {"defaultDB": 1}})
    svc.wait_msg("^postgresql db config hot-reload success$", level="debug")
    assert not svc.find_msgs("^redis db config hot-reload success$")
    svc.wait_msg("^远程yaml加载更新成功$", count=2)

    # Redis: a working change, then a broken one.
    publish(fake_nacos, base_remote_doc, {"redis_server": {"defaultDB": 2}})
    svc.wait_msg("^redis db config hot-reload success$")
    publish(fake_nacos, base_remote_doc, {"redis_server": {"host": "127.0.0.1:1"}})
    svc.wait_msg("^redis 加载更新失败: ", level="error")
    assert "wrong-db-password" not in svc.log_text()
    assert os.environ["VORN_PG_PASSWORD"] not in svc.log_text()


def test_database_stopped_and_restarted_under_the_running_service(service):
    env = os.environ
    svc = service()
    api = "/api/vorn-plugin-monitor/monitor/targets"
    assert svc.get(api).status == 200

    def stack(action):
        subprocess.run(["bash", env["VORN_STACK_SH"], action, env["VORN_STACK_DIR"]], check=True, timeout=60)

    stack("pg-stop")
    try:
        down = svc.get(api)
        assert down.status == 200
        body = down.json()
        assert body["code"] == 400 and body["data"] is None and body["msg"], body
    finally:
        stack("pg-start")
    up = svc.get(api)
    assert up.status == 200 and isinstance(up.json(), list), up.text
    assert svc.running
