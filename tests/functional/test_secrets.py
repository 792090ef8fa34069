"""Passwords and tokens never reach the standard streams or the logs."""

import pytest
import yaml

from harness import REMOTE_DATA_ID, UNKNOWN_PATH, deep_merge, to_yaml


@pytest.mark.parametrize("store", ["empty", "prepared"])
def test_no_secret_is_written_out(service, fake_nacos, base_remote_doc, install_passwords, store):
    svc = service(remote=None if store == "empty" else base_remote_doc, wait_http=False)
    svc.settle()
    if store == "prepared" or svc.running:
        # The default document of an empty store names a database that the
        # test machine may not have; then start-up ends there, which is fine.
        svc.wait_registered()
        svc.get(UNKNOWN_PATH + "?x=1", headers={"X-Forwarded-For": "10.1.2.3"})
        current = yaml.safe_load(fake_nacos.config(REMOTE_DATA_ID)["content"])
        fake_nacos.publish(REMOTE_DATA_ID, to_yaml(deep_merge(current, {"log": {"max_file": 6}})))
        svc.wait_msg("^远程yaml加载更新成功$")
    svc.stop()

    tokens = fake_nacos.tokens()
    assert tokens, "the service logs in to Nacos"
    secrets = [fake_nacos.password, install_passwords["default_db_password"],
               install_passwords["default_redis_password"]] + tokens
    secrets += [base_remote_doc.get(section, {}).get("password")
                for section in ("psql_server", "redis_server")]
    secrets = [s for s in secrets if s]
    outputs = {"stdout": svc.stdout(), "stderr": svc.stderr()}
    for path in sorted((svc.dir / "log").rglob("*")):
        if path.is_file():
            outputs[str(path.relative_to(svc.dir))] = path.read_bytes().decode("utf-8", "replace")
    assert "log/vorn-monitor.log" in outputs
    for name, text in outputs.items():
        leaked = [s for s in secrets if s in text]
        assert not leaked, "%s holds %d secret(s)" % (name, len(leaked))
