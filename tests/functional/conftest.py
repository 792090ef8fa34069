"""Fixtures for the functional tests: a fake Nacos and the service binary.

service(...) starts the binary in a fresh directory with a config.yaml that
points at the test's fake Nacos, after publishing the remote document there.
ServiceFactory.__call__ lists the knobs.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

import harness
from harness import FakeGateway, FakeNacos, Service, deep_merge, free_port as _free_port, secret_text, to_yaml

USE_BASE = object()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes longer than a few seconds (still run by default)")
    config.addinivalue_line(
        "markers", "nacos(**kwargs): options of the test's fake Nacos (user, password, token_ttl)")
    config.addinivalue_line("markers", "peer_timeout(text): how long another instance may take to rebuild")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker and os.environ.get("VORN_STACK_SH"):
        config._vorn_worker_stack = _start_worker_stack(worker)


# Workers of a parallel run (pytest -n N) each start servers of their own from the stack
# script the run was given: files running side by side then share no database, Redis, rules
# directory or SSH/Alertmanager process, so one file's outage or rule change cannot reach another.
def _start_worker_stack(worker):
    directory = tempfile.mkdtemp(prefix="stack-%s." % worker, dir=os.environ.get("VORN_TEST_TMP"))
    stack_sh = os.environ["VORN_STACK_SH"]
    with open(os.path.join(directory, "stack.log"), "wb") as log:
        done = subprocess.run(["bash", stack_sh, "start", directory], stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=300)
    if done.returncode != 0:
        subprocess.run(["bash", stack_sh, "stop", directory], capture_output=True, timeout=120)
        with open(os.path.join(directory, "stack.log"), encoding="utf-8", errors="replace") as log:
            raise RuntimeError("worker %s: starting the test servers failed:\n%s" % (worker, log.read()[-4000:]))
    # stack.env is shell syntax (quoted passwords): the shell reads it.
    env = subprocess.run(["bash", "-c", 'set -a; . "$1"; env -0', "stack-env", os.path.join(directory, "stack.env")],
                         capture_output=True, check=True, timeout=30).stdout.decode()
    for item in env.split("\0"):
        name, _, value = item.partition("=")
        if name.startswith("VORN_"):
            os.environ[name] = value
    return stack_sh, directory


# Files that hold one fixed resource of the machine (the node exporters' port 9100, bound on
# 127.0.0.1, 127.0.0.2 and ::1) run in one worker, one after the other; every other file is a
# group of its own (--dist loadgroup).
SHARED_GROUPS = {"test_alertmanager.py": "node-exporter-port", "test_prometheus.py": "node-exporter-port"}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    if not getattr(config.option, "loadgroup", False):  # set in the workers of --dist loadgroup
        return
    for item in items:
        name = item.path.name
        item.add_marker(pytest.mark.xdist_group(SHARED_GROUPS.get(name, name)))


def pytest_unconfigure(config):
    stack = getattr(config, "_vorn_worker_stack", None)
    if stack:
        stack_sh, directory = stack
        subprocess.run(["bash", stack_sh, "stop", directory], capture_output=True, timeout=120)
        shutil.rmtree(directory, ignore_errors=True)


def pytest_sessionfinish(session):
    """A worker of a parallel run leaves the secrets it handed out and the directories of the
    services it ran in VORN_SUITE_RECORDS, for the output check that runs after all workers."""
    records = os.environ.get("VORN_SUITE_RECORDS")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not (records and worker):
        return
    os.makedirs(records, exist_ok=True)
    path = os.path.join(records, "%s-%d.json" % (worker, os.getpid()))
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"secrets": sorted(harness.USED_SECRETS),
                   "dirs": [str(d) for d in harness.SERVICE_DIRS]}, f)
    os.replace(path + ".tmp", path)


@pytest.fixture(scope="session")
def free_port():
    """Callable returning a TCP port on 127.0.0.1 that is free right now."""
    return _free_port


@pytest.fixture(scope="session")
def install_passwords():
    """The installation's default passwords written into config.yaml."""
    passwords = {"default_db_password": secret_text("db-pw"),
                 "default_redis_password": secret_text("redis-pw")}
    for value in passwords.values():
        harness.remember_secret(value)
    return passwords


@pytest.fixture(scope="session")
def vorn_binary():
    return harness.binary_path()


@pytest.fixture
def fake_nacos(tmp_path, request):
    """A running fake Nacos with authentication on a free port.

    @pytest.mark.nacos(token_ttl=..., user=..., password=...) changes its options."""
    marker = request.node.get_closest_marker("nacos")
    options = dict(marker.kwargs) if marker else {}
    nacos = FakeNacos(tmp_path / "nacos", **options).start()
    yield nacos
    nacos.kill()


def local_config_for(nacos, install_passwords):
    """config.yaml contents for a service that uses nacos; the HTTP port is added per service."""
    return {
        "nacos": {"user_name": nacos.user, "password": nacos.password,
                  "ip": "127.0.0.1", "port": str(nacos.port)},
        "http_server": {"ip": "127.0.0.1"},
        # The session's Prometheus that scripts/stack.sh started.
        "monitor_server": {"ip": "127.0.0.1", "port": os.environ.get("VORN_PROM_PORT", "9090"),
                           "rules_dir": os.environ.get("VORN_PROM_DIR", "/etc/prometheus")},
        "install": dict(install_passwords),
        # Routes that run an alert pull or a rules rebuild on demand (Service.pull_now, rebuild_now).
        "test_control": "true",
    }


def remote_doc():
    """The remote document the tests publish unless a test says otherwise.

    The database and Redis sections point at the servers that scripts/stack.sh
    started (its VORN_PG_* and VORN_REDIS_* variables) when they are set."""
    doc = {
        "log": {"level": "debug", "driver": "file", "path": "./log/vorn-monitor.log",
                "max_file": 3, "max_size": 10485760},
        "http_server": {"server_name": harness.SERVICE_NAME},
    }
    env = os.environ
    if env.get("VORN_PG_HOST"):
        doc["psql_server"] = {"db_addr": env["VORN_PG_HOST"], "port": env.get("VORN_PG_PORT", "5432"),
                              "user_name": env.get("VORN_PG_USER", ""),
                              "password": env.get("VORN_PG_PASSWORD", ""),
                              "data_base": env.get("VORN_PG_DB", "")}
    if env.get("VORN_REDIS_HOST"):
        doc["redis_server"] = {"deploy_mode": "standalone",
                               "host": "%s:%s" % (env["VORN_REDIS_HOST"],
                                                  env.get("VORN_REDIS_PORT", "6379")),
                               "password": env.get("VORN_REDIS_PASSWORD", ""),
                               "defaultDB": 0, "dialTimeout": "5s"}
    return doc


@pytest.fixture
def base_local_config(fake_nacos, install_passwords):
    return local_config_for(fake_nacos, install_passwords)


@pytest.fixture
def base_remote_doc():
    return remote_doc()


class ServiceFactory:
    def __init__(self, root, nacos, binary, base_local, base_remote):
        self.root = root
        self.nacos = nacos
        self.binary = binary
        self.base_local = base_local
        self.base_remote = base_remote
        self.started = []

    def __call__(self, config=None, *, remote=USE_BASE, remote_overrides=None,
                 remote_type="yaml", config_text=None, write_config=True,
                 start=True, wait_http=True, env=None, wrapper=None):
        """Prepares (and by default starts) one service.

        config: dict merged into the base config.yaml (a None value deletes a key).
        config_text: raw text for config.yaml instead of YAML from the dicts.
        write_config: False leaves config.yaml out.
        remote: the remote document to publish before start: the base document
            (default), a dict (as YAML), a str (as is), or None for none at all.
        remote_overrides: dict merged into the remote document.
        start / wait_http: start the binary / also wait until HTTP answers.
        wrapper: a command that runs the binary (prlimit ..., say).
        """
        workdir = self.root / ("svc%d" % len(self.started))
        workdir.mkdir(parents=True)
        local = deep_merge(self.base_local, {"http_server": {"port": str(_free_port())}})
        local = deep_merge(local, config or {})
        port = int((local.get("http_server") or {}).get("port") or 0)
        if write_config:
            text = config_text if config_text is not None else to_yaml(local)
            (workdir / "config.yaml").write_text(text, encoding="utf-8")

        if remote is USE_BASE:
            remote = self.base_remote
        if isinstance(remote, dict):
            remote = to_yaml(deep_merge(remote, remote_overrides or {}))
        if remote is not None:
            self.nacos.publish(harness.REMOTE_DATA_ID, remote, type=remote_type)

        svc = Service(workdir, self.binary, port, local, self.nacos)
        svc.remote_text = remote
        self.started.append(svc)
        if start:
            svc.start(env, wrapper)
            if wait_http:
                svc.wait_http()
        return svc

    def close(self):
        if os.environ.get("VORN_SANITIZED"):
            # Stopped by signal, the sanitized service runs its leak check before it exits; all
            # are told first, so that their shut-downs overlap.
            running = [s for s in self.started if s.proc is not None and s.proc.poll() is None]
            for svc in running:
                svc.proc.send_signal(signal.SIGTERM)
            for svc in running:
                try:
                    svc.proc.wait(20)
                except subprocess.TimeoutExpired:
                    pass
        for svc in self.started:
            svc.kill()


@pytest.fixture
def service(tmp_path, fake_nacos, vorn_binary, base_local_config, base_remote_doc):
    """Factory: service(config=None, *, remote=..., ...) -> harness.Service (see ServiceFactory)."""
    factory = ServiceFactory(tmp_path, fake_nacos, vorn_binary, base_local_config, base_remote_doc)
    yield factory
    factory.close()


@pytest.fixture(scope="module")
def shared_service(tmp_path_factory, install_passwords, vorn_binary):
    """One running service with the base documents, shared by a module's read-only tests.

    Tests using it must tell their own requests apart (unique paths or queries)."""
    root = tmp_path_factory.mktemp("shared")
    nacos = FakeNacos(root / "nacos").start()
    factory = ServiceFactory(root, nacos, vorn_binary, local_config_for(nacos, install_passwords),
                             remote_doc())
    try:
        yield factory()
    finally:
        factory.close()
        nacos.kill()


@pytest.fixture
def fake_gateway(tmp_path, fake_nacos):
    """A running stand-in gateway with no hosts, registered in the test's fake Nacos as
    vorn-gateway."""
    gateway = FakeGateway(tmp_path / "gateway").start()
    fake_nacos.register_instance("vorn-gateway", "127.0.0.1", gateway.port)
    yield gateway
    gateway.kill()


@pytest.fixture(scope="session")
def ssh():
    """The OpenSSH server that scripts/stack.sh started for the web terminal: port, user,
    password and host_key ([type, base64]). Missing settings are a failure, not a skip."""
    from types import SimpleNamespace
    names = ("VORN_SSH_PORT", "VORN_SSH_USER", "VORN_SSH_PASSWORD", "VORN_SSH_HOST_KEY")
    missing = [n for n in names if not os.environ.get(n)]
    assert not missing, "%s not set: run the tests through scripts/test.sh" % ", ".join(missing)
    env = os.environ
    return SimpleNamespace(port=int(env["VORN_SSH_PORT"]), user=env["VORN_SSH_USER"],
                           password=env["VORN_SSH_PASSWORD"], host_key=env["VORN_SSH_HOST_KEY"].split()[:2])
