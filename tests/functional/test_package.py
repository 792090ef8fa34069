"""The Debian package of scripts/package.sh, installed into a throwaway root, and the notices
the service sends a service manager through NOTIFY_SOCKET."""

import array
import configparser
import grp
import json
import os
import pwd
import re
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import API, REPO, binary_path, wait_for
from test_prometheus import stack  # noqa: F401  (stack is a fixture)

UNIT = "lib/systemd/system/vorn-plugin-monitor.service"
CONFIG = "etc/vorn-plugin-monitor/config.yaml"
POLKIT_RULE = "usr/share/polkit-1/rules.d/50-vorn-plugin-monitor.rules"
SERVICE_USER = "vorn-monitor"
WORKDIR = "var/lib/vorn-plugin-monitor"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


class Package:
    """The built .deb: its archive listing, control files and an extracted root."""

    def __init__(self, deb, root):
        self.deb = deb
        self.root = root
        run(["dpkg", "-x", str(deb), str(root)])
        self.entries = {}
        for line in run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.entries[path.split(" -> ")[0].lstrip(".").rstrip("/") or "/"] = (mode, owner)

    def control(self, name):
        return run(["dpkg-deb", "-I", str(self.deb), name]).stdout

    def field(self, name):
        return run(["dpkg-deb", "-f", str(self.deb), name]).stdout.strip()

    def unit(self):
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read(self.root / UNIT)
        return parser


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """scripts/package.sh over the binary the suite tests (no second build)."""
    out = tmp_path_factory.mktemp("dist")
    env = dict(os.environ, VORN_BIN=str(binary_path()), OUT_DIR=str(out))
    done = run(["bash", str(REPO / "scripts" / "package.sh")], env=env, timeout=300)
    deb = Path(done.stdout.strip().splitlines()[-1])
    assert deb.parent == out and deb.suffix == ".deb", done.stdout
    return Package(deb, tmp_path_factory.mktemp("root"))


# --- the package -----------------------------------------------------------------------------

def test_archive_owners_modes_and_conffiles(package):
    expected = {
        "/usr/bin/vorn-plugin-monitor": "-rwxr-xr-x",
        "/" + CONFIG: "-rw-r-----",  # the center's password: never readable by others
        "/" + UNIT: "-rw-r--r--",
        "/" + POLKIT_RULE: "-rw-r--r--",
        "/usr/lib/sysusers.d/vorn-plugin-monitor.conf": "-rw-r--r--",
        "/usr/lib/tmpfiles.d/vorn-plugin-monitor.conf": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert package.entries.get(path) == (mode, "root/root"), path
    for path, (mode, owner) in package.entries.items():
        assert owner == "root/root", path
        assert mode[5] != "w" and mode[8] != "w", "%s is writable by others: %s" % (path, mode)
    assert package.control("conffiles").split() == ["/" + CONFIG]
    # The dependencies come from the binary's libraries (the database's client library among
    # them), with the service manager the unit is for.
    depends = package.field("Depends")
    assert re.search(r"\blibpq5\b", depends) and re.search(r"\bsystemd\b", depends), depends


def test_install_makes_the_user_and_gives_it_the_config_and_its_directory(package):
    root = package.root
    postinst = package.control("postinst")
    # The maintainer script runs these two on configure; here they run against the throwaway root.
    for cmd in ("systemd-sysusers vorn-plugin-monitor.conf", "systemd-tmpfiles --create vorn-plugin-monitor.conf"):
        assert cmd in postinst, postinst
        tool, *args = cmd.split()
        run([tool, "--root=%s" % root] + args)

    users = {l.split(":")[0]: l.split(":") for l in (root / "etc/passwd").read_text().splitlines()}
    groups = {l.split(":")[0]: l.split(":") for l in (root / "etc/group").read_text().splitlines()}
    user = users[SERVICE_USER]
    uid, gid = int(user[2]), int(user[3])
    assert 0 < uid < 1000 and user[6] == "/usr/sbin/nologin", user
    assert int(groups[SERVICE_USER][2]) == gid

    config = os.lstat(root / CONFIG)
    assert (config.st_uid, config.st_gid, stat.S_IMODE(config.st_mode)) == (0, gid, 0o640)
    workdir = os.lstat(root / WORKDIR)
    assert (workdir.st_uid, workdir.st_gid, stat.S_IMODE(workdir.st_mode)) == (uid, gid, 0o750)
    # The service reads ./config.yaml from its working directory.
    assert os.readlink(root / WORKDIR / "config.yaml") == "/" + CONFIG

    # The unit runs as that user, where the config is.
    service = package.unit()["Service"]
    assert service["User"] == SERVICE_USER and service["WorkingDirectory"] == "/" + WORKDIR
    # Prometheus's directory gets an entry for the user (the name resolves only on a real
    # install, so the entry is read, not applied).
    tmpfiles = (root / "usr/lib/tmpfiles.d/vorn-plugin-monitor.conf").read_text()
    assert re.search(r"^a\+\s+/etc/prometheus\s.*\bu:%s:rwx$" % SERVICE_USER, tmpfiles, re.M), tmpfiles


def test_unit_is_hardened_and_verifies(package, tmp_path):
    service = package.unit()["Service"]
    required = {"Type": "notify", "Restart": "on-failure", "NoNewPrivileges": "yes",
                "ProtectSystem": "strict", "PrivateTmp": "yes", "ProtectHome": "yes"}
    assert {k: service.get(k) for k in required} == required
    # Under ProtectSystem=strict only these stay writable: Prometheus's directory and the
    # working directory (the state directory systemd makes writable).
    writable = service.get("ReadWritePaths", "").split()
    writable += ["/var/lib/" + d for d in service.get("StateDirectory", "").split()]
    assert "/etc/prometheus" in writable and service["WorkingDirectory"] in writable, writable

    exec_start = service["ExecStart"].split()[0]
    assert (package.root / exec_start.lstrip("/")).is_file(), exec_start
    # systemd-analyze verify wants the command to exist on this machine: a copy of the unit
    # runs the extracted binary.
    copy = tmp_path / "vorn-plugin-monitor.service"
    copy.write_text((package.root / UNIT).read_text().replace(
        "ExecStart=" + exec_start, "ExecStart=%s%s" % (package.root, exec_start)))
    done = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "vorn-plugin-monitor" not in done.stdout + done.stderr, \
        done.stdout + done.stderr


POLKIT_CASES = [
    # (user, action, unit, verb, allowed)
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "start", True),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "stop", True),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "restart", True),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "reload", True),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "try-restart", False),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus.service", "kill", False),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "ssh.service", "stop", False),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-units", "prometheus-node-exporter.service", "stop", False),
    (SERVICE_USER, "org.freedesktop.systemd1.manage-unit-files", "prometheus.service", "start", False),
    (SERVICE_USER, "org.freedesktop.systemd1.set-environment", "", "", False),
    ("nobody", "org.freedesktop.systemd1.manage-units", "prometheus.service", "stop", False),
    ("prometheus", "org.freedesktop.systemd1.manage-units", "prometheus.service", "restart", False),
]

# The polkit JavaScript API as far as the rule uses it; prints what the rule answers per case.
POLKIT_HARNESS = r"""
const fs = require("fs");
const rules = [];
const polkit = {Result: {YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null},
                addRule: (f) => rules.push(f), addAdminRule: () => {}, log: () => {}, spawn: () => ""};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);
const answers = JSON.parse(process.argv[3]).map(([user, id, unit, verb]) => {
  const details = {unit: unit, verb: verb};
  const action = {id: id, lookup: (k) => details[k]};
  const subject = {user: user, groups: [user], local: true, active: true, isInGroup: (g) => g === user};
  for (const rule of rules) {
    const r = rule(action, subject);
    if (r !== undefined && r !== null) return r;
  }
  return null;
});
console.log(JSON.stringify(answers));
"""


def test_polkit_rule_allows_the_user_only_prometheus_start_stop_restart_reload(package, tmp_path):
    node = "/usr/bin/node"
    assert os.access(node, os.X_OK), "node (scripts/setup.sh installs it) runs the polkit rule"
    script = tmp_path / "polkit.js"
    script.write_text(POLKIT_HARNESS)
    cases = [c[:4] for c in POLKIT_CASES]
    answers = json.loads(run([node, str(script), str(package.root / POLKIT_RULE), json.dumps(cases)]).stdout)
    got = [(c, a) for c, a in zip(cases, answers)]
    assert got == [(c[:4], "yes" if c[4] else None) for c in POLKIT_CASES]


# --- notices to the service manager ----------------------------------------------------------

class NotifySocket:
    """A service manager's notification socket: each datagram with the sender's process id."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.received = []

    def receive(self, timeout):
        """The next notice as (text, pid), or None after timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _flags, _addr = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        pid = None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = array.array("i", payload[:12])[0]
        notice = (data.decode(), pid)
        self.received.append(notice)
        return notice

    def drain(self, timeout=0.3):
        """Every notice received so far, after waiting timeout seconds for more."""
        while self.receive(timeout) is not None:
            pass
        return self.received

    def close(self):
        self.sock.close()


@pytest.fixture
def notify_socket(tmp_path):
    sock = NotifySocket(tmp_path / "notify")
    yield sock
    sock.close()


def test_ready_once_the_port_answers_stopping_as_soon_as_sigterm_arrives(stack, notify_socket):
    svc = stack.start_service(env={"NOTIFY_SOCKET": notify_socket.path}, wait_http=False)
    ready = notify_socket.receive(30)
    # At the notice the port answers and the instance is registered.
    assert svc.get(API + "/nope").status == 404, svc.dump()
    assert [i for i in svc.nacos.instances() if i["port"] == svc.http_port], "registered"
    assert ready == ("READY=1", svc.pid), svc.dump()
    assert notify_socket.receive(0.5) is None, "nothing more while serving"

    # A request in flight holds the stop (its Prometheus restart takes 3 s): the stop notice
    # comes at the signal, not at the exit.
    (stack.dir / "start-delay").write_text("3")
    answers = []
    request = threading.Thread(
        target=lambda: answers.append(svc.request("GET", API + "/alert/update", timeout=30)))
    request.start()
    time.sleep(0.5)
    svc.proc.send_signal(signal.SIGTERM)
    stopping = notify_socket.receive(2)
    assert svc.running and not answers, "the notice comes before the request finishes and the process ends"
    assert stopping == ("STOPPING=1", svc.pid)
    request.join(30)
    (stack.dir / "start-delay").unlink()
    assert answers and answers[0].status == 200
    assert svc.wait_exit(15) == 0
    assert notify_socket.drain() == [("READY=1", svc.pid), ("STOPPING=1", svc.pid)]


def test_no_ready_from_a_run_that_never_serves(service, fake_nacos, notify_socket):
    # Registration refused: the port answered for a while, the instance never served.
    fake_nacos.refuse("POST", "/v1/ns/instance", 500, "server is busy")
    svc = service(env={"NOTIFY_SOCKET": notify_socket.path}, wait_http=False)
    assert svc.wait_exit(30) == 1, svc.dump()
    fake_nacos.refuse(None, None)
    # The port taken: listening fails.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    try:
        svc = service({"http_server": {"port": str(blocker.getsockname()[1])}},
                      env={"NOTIFY_SOCKET": notify_socket.path}, wait_http=False)
        assert svc.wait_exit(30) == 1, svc.dump()
    finally:
        blocker.close()
    assert notify_socket.drain() == []


NOTICE_WORDS = re.compile(r"(?i)notif|systemd|READY=|STOPPING=")


def test_without_notify_socket_nothing_is_sent_or_logged(service, notify_socket, monkeypatch, tmp_path):
    monkeypatch.delenv("NOTIFY_SOCKET", raising=False)
    quiet = service()
    quiet.stop()
    assert quiet.returncode == 0
    assert notify_socket.drain() == []
    for text in (quiet.stdout(), quiet.stderr(), quiet.log_text()):
        assert not NOTICE_WORDS.search(text), text
    # Successful notices are silent as well; a manager's socket that is gone costs an error
    # line and nothing else.
    told = service(env={"NOTIFY_SOCKET": notify_socket.path})
    assert told.stop() == 0 and notify_socket.drain() == [("READY=1", told.pid), ("STOPPING=1", told.pid)]
    gone = service(env={"NOTIFY_SOCKET": str(tmp_path / "no-such-socket")})
    assert gone.stop() == 0
    for svc in (told, gone):
        assert not NOTICE_WORDS.search(svc.stdout() + svc.stderr()), svc.dump()
    assert not NOTICE_WORDS.search(told.log_text()), told.log_text()
    assert [r["msg"] for r in gone.find_msgs(NOTICE_WORDS.pattern)] == [
        "systemd notification READY=1 failed: No such file or directory",
        "systemd notification STOPPING=1 failed: No such file or directory"], gone.log_text()
