"""The Debian package of scripts/package.sh, installed into a throwaway root, and the notices
the service sends a service manager through NOTIFY_SOCKET."""

import array
import configparser
import grp
import json
import os
import pwd
import re
import shlex
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import API, REPO, binary_path, wait_for
from test_prometheus import add_host, add_rule, stack  # noqa: F401  (stack is a fixture)
from test_rules import add, agents, env, ok, rule  # noqa: F401  (env is a fixture)

UNIT = "lib/systemd/system/vorn-plugin-monitor.service"
CONFIG = "etc/vorn-plugin-monitor/config.yaml"
POLKIT_RULE = "usr/share/polkit-1/rules.d/50-vorn-plugin-monitor.rules"
RULES_DIR_SCRIPT = "usr/lib/vorn-plugin-monitor/rules-dir"
SCRATCH = "/var/lib/vorn-plugin-monitor/scratch/test.yaml"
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
        "/" + RULES_DIR_SCRIPT: "-rwxr-xr-x",
        "/" + RULES_DIR_SCRIPT + ".conf": "-rw-r--r--",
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


def test_examples_of_the_sharded_layout_are_installed_as_written(package):
    examples = REPO / "packaging" / "examples"
    names = sorted(p.name for p in examples.iterdir())
    assert {"prometheus-shard.yml", "prometheus-query.yml", "prometheus-alertmanager.default",
            "vorn-plugin-monitor-alerts.yml", "vorn-plugin-monitor-alerts.test.yml"} <= set(names)
    doc = "/usr/share/doc/vorn-plugin-monitor/examples"
    assert sorted(p.rsplit("/", 1)[1] for p in package.entries if p.startswith(doc + "/")) == names
    for name in names:
        assert package.entries[doc + "/" + name] == ("-rw-r--r--", "root/root"), name
        assert (package.root / doc.lstrip("/") / name).read_bytes() == (examples / name).read_bytes(), name


def test_install_makes_the_user_and_gives_it_the_config_and_its_directory(package):
    root = package.root
    postinst = package.control("postinst")
    # The maintainer script runs these two on configure (in the root dpkg installs into); here
    # they run against the throwaway root.
    for cmd in ("systemd-sysusers vorn-plugin-monitor.conf", "systemd-tmpfiles --create vorn-plugin-monitor.conf"):
        tool, *args = cmd.split()
        pattern = r"^\s*%s\s+\$\{DPKG_ROOT:\+--root=\"\$DPKG_ROOT\"\}\s+%s$" % (tool, r"\s+".join(map(re.escape, args)))
        assert re.search(pattern, postinst, re.M), postinst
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

    # Before each start, as root, the unit gives the user its files in Prometheus's directory:
    # nothing on a machine without Prometheus, and once Prometheus came (after the package,
    # say) the rules file and its backup are the user's and the checks' scratch file a link
    # into its own directory. The directory stays its owner's.
    prefix, command = re.fullmatch(r"([-+@:!]*)(.*)", service["ExecStartPre"]).groups()
    assert "+" in prefix and "-" in prefix, "as root; a machine without Prometheus still starts"
    script, *args = command.split()
    assert script == "/" + RULES_DIR_SCRIPT
    in_root = [str(root / RULES_DIR_SCRIPT)] + args + [str(root)]
    prom = root / "etc/prometheus"
    run(in_root)
    assert not prom.exists()
    prom.mkdir(mode=0o755)
    (prom / "node_rules.yaml").write_text("groups: []\n")  # Prometheus's own, mode 0600
    os.chmod(prom / "node_rules.yaml", 0o600)
    for _ in range(2):
        run(in_root)
        assert sorted(os.listdir(prom)) == ["node_rules.yaml", "node_rules.yaml.bak", "test.yaml"]
        for name in ("node_rules.yaml", "node_rules.yaml.bak"):
            st = os.lstat(prom / name)
            assert (stat.S_ISREG(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == \
                (True, uid, gid, 0o644), name
        assert (prom / "node_rules.yaml").read_text() == "groups: []\n", "the file's rules stay"
        link = os.lstat(prom / "test.yaml")
        assert stat.S_ISLNK(link.st_mode) and (link.st_uid, link.st_gid) == (0, 0)
        assert os.readlink(prom / "test.yaml") == SCRATCH
        assert not os.path.lexists(root / SCRATCH.lstrip("/")), "the checks make the scratch file"
        scratch_dir = os.lstat(root / os.path.dirname(SCRATCH).lstrip("/"))
        assert (scratch_dir.st_uid, scratch_dir.st_gid, stat.S_IMODE(scratch_dir.st_mode)) == (uid, gid, 0o700)
        top = os.lstat(prom)
        assert (top.st_uid, stat.S_IMODE(top.st_mode)) == (0, 0o755)


def test_unit_is_hardened_and_verifies(package, tmp_path):
    service = package.unit()["Service"]
    required = {"Type": "notify", "Restart": "on-failure", "NoNewPrivileges": "yes",
                "ProtectSystem": "strict", "PrivateTmp": "yes", "ProtectHome": "yes"}
    assert {k: service.get(k) for k in required} == required
    # Under ProtectSystem=strict only these stay writable: Prometheus's directory and the
    # working directory (the state directory systemd makes writable). Prometheus's directory
    # may be missing (the unit would fail to set up its namespace without the "-").
    writable = service.get("ReadWritePaths", "").split()
    assert "-/etc/prometheus" in writable, writable
    writable = [w.lstrip("-") for w in writable]
    writable += ["/var/lib/" + d for d in service.get("StateDirectory", "").split()]
    assert "/etc/prometheus" in writable and service["WorkingDirectory"] in writable, writable

    # systemd-analyze verify wants the commands to exist on this machine: a copy of the unit
    # runs the extracted ones.
    text = (package.root / UNIT).read_text()
    for key in ("ExecStartPre", "ExecStart"):
        command = service[key].lstrip("-+").split()[0]
        assert os.access(package.root / command.lstrip("/"), os.X_OK), command
        line = "%s=%s" % (key, service[key])
        assert line in text.splitlines(), line
        text = text.replace(line, line.replace(command, "%s%s" % (package.root, command), 1))
    copy = tmp_path / "vorn-plugin-monitor.service"
    copy.write_text(text)
    done = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "vorn-plugin-monitor" not in done.stdout + done.stderr, \
        done.stdout + done.stderr


# The sandbox of the unit: what the service and the commands it runs can live with.
SANDBOX = {
    "CapabilityBoundingSet": "", "AmbientCapabilities": "", "PrivateDevices": "yes",
    "ProtectKernelTunables": "yes", "ProtectKernelModules": "yes", "ProtectKernelLogs": "yes",
    "ProtectClock": "yes", "ProtectControlGroups": "yes", "ProtectProc": "invisible",
    "RestrictNamespaces": "yes", "RestrictRealtime": "yes", "RestrictSUIDSGID": "yes",
    "MemoryDenyWriteExecute": "yes", "LockPersonality": "yes", "SystemCallArchitectures": "native",
    "SystemCallFilter": "@system-service", "RemoveIPC": "yes",
    # The service's files are its own; the rules file, which Prometheus reads, is made with
    # mode 0644 whatever the umask.
    "UMask": "0027",
    # TCP over both protocols, D-Bus and NOTIFY_SOCKET, the interface list.
    "RestrictAddressFamilies": "AF_UNIX AF_INET AF_INET6 AF_NETLINK",
}
EXPOSURE = re.compile(r"Overall exposure level for vorn-plugin-monitor\.service: (\d+\.\d+) ")


def test_unit_sandbox_and_exposure(package, tmp_path):
    service = package.unit()["Service"]
    assert {k: service.get(k) for k in SANDBOX} == SANDBOX
    copy = tmp_path / "vorn-plugin-monitor.service"
    copy.write_text((package.root / UNIT).read_text())
    done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", copy.name],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    found = EXPOSURE.search(done.stdout + done.stderr)
    assert found, done.stdout + done.stderr
    assert float(found.group(1)) <= 2.5, done.stdout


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


# --- the maintainer scripts in a throwaway root ----------------------------------------------

# What a purge may leave of an installed, used and purged package: the system user (Debian's
# policy keeps it) and dpkg's own records.
KEPT_AFTER_PURGE = re.compile(r"^(etc/(passwd|group|shadow|gshadow)-?|etc/\.pwd\.lock|var/lib/dpkg(/.*)?|var/log(/.*)?)$")

# Records each call of the service manager; the scripts call it when the root has
# /run/systemd/system.
RECORDING_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "%s"
"""


class Root:
    """A throwaway root that dpkg installs into (--root, scripts run with DPKG_ROOT and without
    chroot). Its commands run in a mount namespace where the root's /etc is /etc, so that user
    names resolve against its own user database, as they would on the machine."""

    def __init__(self, tmp_path):
        self.dir = tmp_path / "root"
        self.calls_file = tmp_path / "systemctl-calls"
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "systemctl").write_text(RECORDING_SYSTEMCTL % self.calls_file)
        (bin_dir / "systemctl").chmod(0o755)
        self.env = dict(os.environ, PATH="%s:/usr/sbin:/usr/bin:/sbin:/bin" % bin_dir)
        for d in ("etc/prometheus", "etc/systemd/system/multi-user.target.wants", "run/systemd/system",
                  "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            (self.dir / d).mkdir(parents=True)
        (self.dir / "var/lib/dpkg/status").touch()
        for name in ("passwd", "group", "shadow", "gshadow", "nsswitch.conf", "ld.so.cache"):
            if os.path.exists("/etc/" + name):
                run(["cp", "-p", "/etc/" + name, str(self.dir / "etc")])
        # Prometheus's directory as its package leaves it.
        self.prom = self.dir / "etc/prometheus"
        (self.prom / "prometheus.yml").write_text("rule_files: [node_rules.yaml]\n")
        (self.prom / "alertmanager.yml").write_text("route: {receiver: default}\n")
        os.chmod(self.prom, 0o755)

    def run(self, *cmd, check=True, cwd=None, binds=("etc",)):
        """Runs cmd with these directories of the root in their places."""
        mounts = " && ".join("mount --bind %s /%s" % (shlex.quote(str(self.dir / d)), d) for d in binds)
        wrapped = ["unshare", "-m", "sh", "-c", mounts + ' && exec "$@"', "sh"]
        done = subprocess.run(wrapped + list(cmd), capture_output=True, text=True, timeout=120, env=self.env,
                              cwd=cwd)
        if check:
            assert done.returncode == 0, "%s: %s%s" % (cmd, done.stdout, done.stderr)
        return done

    def dpkg(self, *args):
        return self.run("dpkg", "--root=%s" % self.dir, "--force-script-chrootless", "--force-depends", *args)

    def as_service_user(self, script):
        """Runs sh -c script as the service's user in Prometheus's directory (entered first: the
        directories above it are the test's own), with the root's /var/lib, where the service's
        own directory is."""
        return self.run("setpriv", "--reuid=" + SERVICE_USER, "--regid=" + SERVICE_USER, "--clear-groups",
                        "sh", "-c", script, check=False, cwd=self.prom, binds=("etc", "var/lib"))

    def grant_as_older_versions(self):
        """What older versions of the package gave the user in Prometheus's directory."""
        older = self.dir.parent / "older-tmpfiles.conf"
        older.write_text("z /etc/prometheus 1775 - - -\na+ /etc/prometheus - - - - u:%s:rwx\n" % SERVICE_USER)
        self.run("systemd-tmpfiles", "--root=%s" % self.dir, "--create", str(older))
        assert "user:%s:rwx" % SERVICE_USER in self.acl(self.prom)

    def assert_prometheus_dir_is_its_owners(self):
        """The directory as Prometheus's package left it; the rules file and its backup the
        service user's, the checks' scratch file a link into the service's directory."""
        top = os.lstat(self.prom)
        assert (top.st_uid, top.st_gid, stat.filemode(top.st_mode)) == (0, 0, "drwxr-xr-x")
        assert not [e for e in self.acl(self.prom) if SERVICE_USER in e], self.acl(self.prom)
        user = pwd_entry(self, SERVICE_USER)
        for name in ("node_rules.yaml", "node_rules.yaml.bak"):
            st = os.lstat(self.prom / name)
            assert (st.st_uid, st.st_gid, stat.filemode(st.st_mode)) == (user[2], user[3], "-rw-r--r--"), name
        link = os.lstat(self.prom / "test.yaml")
        assert stat.S_ISLNK(link.st_mode) and link.st_uid == 0 and os.readlink(self.prom / "test.yaml") == SCRATCH

    def assert_out_of_reach(self):
        """The service user adds, removes and renames no name in Prometheus's directory, and
        writes none of the other files."""
        names = sorted(os.listdir(self.prom))
        refused = {
            "create another file": "echo 'groups: []' > other.yml",
            "create a link": "ln -s /tmp other",
            "replace the rules file by a rename": "mv -f node_rules.yaml.bak node_rules.yaml",
            "remove the scratch file's link": "rm -f test.yaml",
            "point the link elsewhere": "ln -sfn prometheus.yml test.yaml",
            "write prometheus.yml": "echo 'rule_files: [/tmp/x]' >> prometheus.yml",
            "replace prometheus.yml by a rename": "mv -f node_rules.yaml prometheus.yml",
            "remove prometheus.yml": "rm -f prometheus.yml",
            "rename prometheus.yml away": "mv prometheus.yml old.yml",
            "remove another file": "rm -f alertmanager.yml",
            "open the directory": "chmod 1777 .",
        }
        for what, script in refused.items():
            done = self.as_service_user(script)
            assert done.returncode != 0, what
        assert sorted(os.listdir(self.prom)) == names
        assert (self.prom / "prometheus.yml").read_text() == "rule_files: [node_rules.yaml]\n"
        assert os.readlink(self.prom / "test.yaml") == SCRATCH

    def calls(self):
        """The service manager's calls since the last look."""
        if not self.calls_file.exists():
            return []
        lines = self.calls_file.read_text().splitlines()
        self.calls_file.unlink()
        return lines

    def acl(self, path):
        return self.run("getfacl", "-pc", str(path)).stdout.split()

    def snapshot(self):
        """Every path under the root: kind, mode, owner, link target, ACL and content."""
        out = {}
        for top, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                rel = os.path.relpath(path, self.dir)
                entry = [stat.filemode(st.st_mode), st.st_uid, st.st_gid]
                if stat.S_ISLNK(st.st_mode):
                    entry.append(os.readlink(path))
                else:
                    try:
                        entry.append(os.getxattr(path, "system.posix_acl_access", follow_symlinks=False))
                    except OSError:
                        entry.append(None)
                    if stat.S_ISREG(st.st_mode):
                        entry.append(Path(path).read_bytes())
                out[rel] = entry
        return out


def pwd_entry(root, name):
    """The user's line of the root's /etc/passwd, with its ids as numbers."""
    for line in (root.dir / "etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields[:2] + [int(fields[2]), int(fields[3])] + fields[4:]
    raise AssertionError("no user " + name)


@pytest.fixture(scope="module")
def upgrade_package(package, tmp_path_factory):
    """The same binary packed as a later version."""
    out = tmp_path_factory.mktemp("dist2")
    env = dict(os.environ, VORN_BIN=str(binary_path()), OUT_DIR=str(out), VERSION="0.2.0")
    done = run(["bash", str(REPO / "scripts" / "package.sh")], env=env, timeout=300)
    return Path(done.stdout.strip().splitlines()[-1])


def test_install_upgrade_remove_purge_in_a_throwaway_root(package, upgrade_package, tmp_path):
    root = Root(tmp_path)
    before = root.snapshot()

    # Install: the user, its directory, its files in Prometheus's directory; the unit is
    # neither enabled nor started.
    root.dpkg("-i", str(package.deb))
    assert root.calls() == ["daemon-reload", "try-restart vorn-plugin-monitor.service"]
    assert SERVICE_USER in (root.dir / "etc/passwd").read_text()
    root.assert_prometheus_dir_is_its_owners()
    link = root.dir / "etc/systemd/system/multi-user.target.wants/vorn-plugin-monitor.service"
    assert not os.path.lexists(link)

    # What the service does there works: it writes the rules file and its backup in place, and
    # the checks' scratch file behind its link. It adds, removes or renames no name there, and
    # the rest of the directory is out of its reach.
    allowed = {
        "write the rules file": "echo 'groups: []' > node_rules.yaml",
        "back it up and restore it": "cp node_rules.yaml node_rules.yaml.bak && cp node_rules.yaml.bak node_rules.yaml",
        "write the scratch file, read and remove it behind its link":
            "echo 'groups: []' > test.yaml && grep -q groups test.yaml && rm \"$(readlink test.yaml)\"",
    }
    for what, script in allowed.items():
        done = root.as_service_user(script)
        assert done.returncode == 0, (what, done.stderr)
    root.assert_out_of_reach()

    # An older version of the package let the user add any name there (an ACL entry, and the
    # restricted deletion flag) and left a failed check's scratch file behind. The upgrade takes
    # the rights back and puts the link in the file's place.
    root.grant_as_older_versions()
    assert root.as_service_user("echo x > another.yml && rm another.yml").returncode == 0, "the older rights"
    os.unlink(root.prom / "test.yaml")
    (root.prom / "test.yaml").write_text("groups: [refused]\n")
    user = pwd_entry(root, SERVICE_USER)
    os.chown(root.prom / "test.yaml", user[2], user[3])

    # The operator edits the configuration and enables the unit; an upgrade keeps the edit and
    # restarts the running unit.
    config = root.dir / CONFIG
    edited = config.read_text().replace("ip: 10.0.0.5", "ip: 10.9.9.9")
    assert edited != config.read_text()
    config.write_text(edited)
    link.symlink_to("/" + UNIT)
    root.dpkg("-i", str(upgrade_package))
    assert config.read_text() == edited
    # (The old package's postrm reloads the manager as well.)
    calls = root.calls()
    assert calls[-1] == "try-restart vorn-plugin-monitor.service" and set(calls[:-1]) == {"daemon-reload"}, calls
    status = root.run("dpkg-query", "--admindir=%s" % (root.dir / "var/lib/dpkg"), "-W",
                      "-f=${Version} ${Status}", "vorn-plugin-monitor").stdout
    assert status == "0.2.0 install ok installed", status
    root.assert_prometheus_dir_is_its_owners()
    root.assert_out_of_reach()

    # Remove: the unit stopped; rights an older version gave in Prometheus's directory (a
    # configuration that never finished, say) taken back; the configuration and the state stay.
    root.grant_as_older_versions()
    root.dpkg("--remove", "vorn-plugin-monitor")
    assert root.calls() == ["stop vorn-plugin-monitor.service", "daemon-reload"]
    assert not [e for e in root.acl(root.prom) if SERVICE_USER in e], root.acl(root.prom)
    assert stat.S_IMODE(os.lstat(root.prom).st_mode) == 0o755, "the restricted deletion flag goes too"
    assert config.read_text() == edited and (root.dir / WORKDIR).is_dir()
    done = root.as_service_user("echo x > another.yml")
    assert done.returncode != 0, "no right left in Prometheus's directory"

    # Purge: nothing of the package is left but its user.
    root.dpkg("--purge", "vorn-plugin-monitor")
    assert root.calls() == ["daemon-reload"]
    after = root.snapshot()
    changed = sorted(p for p in set(before) | set(after)
                     if before.get(p) != after.get(p) and not KEPT_AFTER_PURGE.match(p))
    assert changed == [], changed
    assert SERVICE_USER in (root.dir / "etc/passwd").read_text()


# --- the unit's system-call filter and MemoryDenyWriteExecute --------------------------------

# Runs a command the way the unit's sandbox does as far as code can see it: no new privileges,
# no memory that is writable and executable (the kernel's MDWE), and only the system calls of
# systemd's @system-service set (others fail with EPERM, SystemCallErrorNumber=EPERM). Before
# the exec it proves both are in force.
SANDBOX_EXEC = r"""
import ctypes, mmap, os, subprocess, sys
import seccomp

def expand(group, seen):
    names = set()
    out = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                names |= expand(word, seen)
        else:
            names.add(word)
    return names

allowed = expand("@system-service", set())
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NO_NEW_PRIVS, PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 38, 65, 1
assert libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
assert libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) == 0, ctypes.get_errno()
f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(1))
for name in sorted(allowed):
    try:
        f.add_rule(seccomp.ALLOW, name)
    except Exception:
        pass  # not a system call of this architecture
f.load()
for probe in (lambda: os.chroot("/"), lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)):
    try:
        probe()
    except PermissionError:
        continue
    sys.exit("sandbox not in force")
os.execvp(sys.argv[1], sys.argv[1:])
"""


@pytest.mark.skipif(bool(os.environ.get("VORN_SANITIZED")),
                    reason="the package ships the plain build; the sanitized one's leak check at exit "
                           "needs ptrace, which the filter refuses")
def test_service_and_its_commands_run_under_the_units_filter(stack, tmp_path):
    wrapper = tmp_path / "sandbox_exec.py"
    wrapper.write_text(SANDBOX_EXEC)
    svc = stack.start_service(wrapper=["/usr/bin/python3", str(wrapper)])
    status = dict(l.split(":", 1) for l in Path("/proc/%d/status" % svc.pid).read_text().splitlines())
    assert (status["NoNewPrivs"].strip(), status["Seccomp"].strip()) == ("1", "2"), "the sandbox holds the service"
    # A rules file made, checked by promtool (a Go program) and applied by a restart of
    # Prometheus through systemctl, all inheriting the filter.
    add_host(1, "10.0.0.1")
    add_rule("cpu-high", "cpu使用率", "80", "60", "L1", [(1, "10.0.0.1")])
    assert svc.rebuild_now() is None, svc.dump()
    assert "cpu-high" in stack.rules_file.read_text()
    assert svc.get("/readyz").status == 200, svc.dump()
    assert svc.stop() == 0


# --- the checks' scratch file as the package lays it out -------------------------------------

def test_checks_write_and_remove_the_scratch_file_behind_its_link(env, tmp_path):
    # test.yaml a link into a directory of the service's own: the link stays, the file behind it
    # is what each check writes and, when the check passes, removes.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    link, behind = env.prom.dir / "test.yaml", scratch / "test.yaml"
    link.symlink_to(behind)
    agents(1)
    assert add(env, rule("cpu-high", targets=(1,))) == ok("添加告警配置成功")
    assert os.readlink(link) == str(behind) and not os.path.lexists(behind)
    # A refused document stays behind the link for a look; the next check takes its place.
    answer = add(env, rule("odd", metric="CPU使用率", targets=(1,)))
    assert answer["code"] == 400 and answer["msg"].startswith("告警规则配置文件有误:"), answer
    assert os.readlink(link) == str(behind) and "odd" in behind.read_text(encoding="utf-8")
    assert add(env, rule("mem-high", metric="内存使用率", threshold="90", targets=(1,))) == ok("添加告警配置成功")
    assert os.readlink(link) == str(behind) and not os.path.lexists(behind)
    assert sorted(p.name for p in env.prom.dir.glob("*.yaml*")) == \
        ["node_rules.yaml", "node_rules.yaml.bak", "test.yaml"]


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
