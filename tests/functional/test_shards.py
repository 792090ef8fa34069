"""The sharded layout the package's examples describe (packaging/examples), with the real
Prometheus, Alertmanager and promtool: the service's own alert rules and their cases, the two
prometheus.yml examples, the hashmod split of hosts over two shards, the query view over both,
and an Alertmanager cluster started with the example's flags."""

import hashlib
import json
import os
import shutil
import subprocess
import urllib.parse
import urllib.request

import pytest

from harness import REPO, QuietHandler, free_port, serve_http, stop_http, wait_for

EXAMPLES = REPO / "packaging" / "examples"
TOOLS = REPO / "tools"
# The second loopback host of the local two-shard run (scripts/run-local.sh with SHARDS=2): it
# must land on the other shard than 127.0.0.1.
OTHER_HOST = "127.0.0.3"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 60), **kw)


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


def shard_of(value, count):
    """Prometheus's hashmod: the low 8 bytes of the MD5 sum, big-endian, modulo count."""
    return int.from_bytes(hashlib.md5(value.encode()).digest()[8:], "big") % count


# --- the examples, checked by promtool -----------------------------------------------------

def test_service_alert_rules_pass_their_cases():
    done = run(["promtool", "test", "rules", "vorn-plugin-monitor-alerts.test.yml"], cwd=EXAMPLES)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SUCCESS" in done.stdout


def test_service_alert_rules_cases_catch_a_changed_threshold(tmp_path):
    # The cases pin the thresholds and durations: a rules file that fires earlier or on half
    # the pull cycles failing does not pass them.
    for name in ("vorn-plugin-monitor-alerts.yml", "vorn-plugin-monitor-alerts.test.yml"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    rules = tmp_path / "vorn-plugin-monitor-alerts.yml"
    original = rules.read_text()
    for old, new in ((") > 0.5", ") >= 0.5"), ("== 0\n        for: 2m", "== 0\n        for: 1m"),
                     ("[15m]) > 0", "[15m]) > 1")):
        assert old in original, old
        rules.write_text(original.replace(old, new, 1))
        done = run(["promtool", "test", "rules", "vorn-plugin-monitor-alerts.test.yml"], cwd=tmp_path)
        assert done.returncode != 0, "the cases pass with %r changed to %r" % (old, new)


def test_example_configs_pass_promtool_check_config(tmp_path):
    # The shard's rule files are its Prometheus's directory's: checked from a copy of it.
    shard = (EXAMPLES / "prometheus-shard.yml").read_text()
    assert "/etc/prometheus/node_rules.yaml" in shard
    (tmp_path / "node_rules.yaml").write_text("groups: []\n")
    shutil.copy(EXAMPLES / "vorn-plugin-monitor-alerts.yml", tmp_path)
    (tmp_path / "prometheus.yml").write_text(shard.replace("/etc/prometheus/", "%s/" % tmp_path))
    done = run(["promtool", "check", "config", str(tmp_path / "prometheus.yml")])
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SUCCESS: 6 rules found" in done.stdout, done.stdout  # the service's alerts, loaded
    done = run(["promtool", "check", "config", str(EXAMPLES / "prometheus-query.yml")])
    assert done.returncode == 0, done.stdout + done.stderr


# --- two shards and the query view ----------------------------------------------------------

class Prom:
    """A Prometheus of tools/prometheus_ctl.sh: a shard (VORN_SHARD) or the query view."""

    def __init__(self, root, targets_url, **env):
        self.dir = root
        self.port = free_port()
        done = run(["bash", str(TOOLS / "prometheus_ctl.sh"), str(root), str(self.port), targets_url],
                   env=dict(os.environ, **env), timeout=30)
        assert done.returncode == 0, done.stdout + done.stderr

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        run([str(TOOLS / "bin" / "systemctl"), "stop", "prometheus"],
            env=dict(os.environ, VORN_PROM_CTL_DIR=str(self.dir)))

    def active_targets(self):
        return {(t["labels"]["instance"], t["labels"].get("group", "")): t["health"]
                for t in get_json(self.url + "/api/v1/targets?state=active")["data"]["activeTargets"]}

    def query(self, promql):
        return get_json(self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql}))["data"]["result"]


def two_ports_of_one_host_that_host_port_hashing_would_split():
    first = free_port()
    while True:
        second = free_port()
        if second != first and (shard_of("127.0.0.1:%d" % first, 2) != shard_of("127.0.0.1:%d" % second, 2)):
            return first, second


@pytest.fixture
def exporters(tmp_path):
    """Node exporters on 127.0.0.1 and on OTHER_HOST, and a port of 127.0.0.1 where nothing
    listens; their addresses."""
    local_port, silent_port = two_ports_of_one_host_that_host_port_hashing_would_split()
    other_port = free_port()
    procs = []
    for address in ("127.0.0.1:%d" % local_port, "%s:%d" % (OTHER_HOST, other_port)):
        log = open(tmp_path / ("exporter-%s.log" % address.replace(":", "_")), "w")
        procs.append(subprocess.Popen(["prometheus-node-exporter", "--web.listen-address=" + address,
                                       "--collector.disable-defaults", "--collector.loadavg"],
                                      stdout=log, stderr=subprocess.STDOUT))
    try:
        for address in ("127.0.0.1:%d" % local_port, "%s:%d" % (OTHER_HOST, other_port)):
            wait_for(lambda: answers("http://%s/metrics" % address), message="the node exporter on " + address)
        yield {"local": "127.0.0.1:%d" % local_port, "local_silent": "127.0.0.1:%d" % silent_port,
               "other": "%s:%d" % (OTHER_HOST, other_port)}
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=10)


@pytest.fixture
def targets_route(exporters):
    """A stand-in of the service's /monitor/targets: every host in the first group, as the
    service lists them, and 127.0.0.1 again in a rule's group."""
    groups = [
        {"targets": [exporters["local"], exporters["local_silent"], exporters["other"]],
         "labels": {"group": "", "userName": "", "departmentName": ""}},
        {"targets": [exporters["local"], exporters["other"]],
         "labels": {"group": "L1", "userName": "alice", "departmentName": "ops"}},
    ]

    class Handler(QuietHandler):
        def do_GET(self):
            self.reply(200, json.dumps(groups).encode())

    server = serve_http(Handler)
    yield "http://127.0.0.1:%d/api/vorn-plugin-monitor/monitor/targets" % server.server_address[1]
    stop_http(server)


def test_hosts_split_over_two_shards_by_host_and_the_query_view_reads_both(tmp_path, exporters, targets_route):
    assert shard_of("127.0.0.1", 2) != shard_of(OTHER_HOST, 2)
    shards, view = [], None
    try:
        for n in range(2):
            shards.append(Prom(tmp_path / ("shard%d" % n), targets_route, VORN_SHARD="%d/2" % n))
        view = Prom(tmp_path / "query", "http://127.0.0.1:1/unused",
                    VORN_READ_FROM=" ".join(s.url for s in shards))

        # Every exporter of one host, in each of its groups, on the shard of the host's address;
        # none on the other shard.
        local, other = exporters["local"], exporters["other"]
        want = [
            {(local, ""): "up", (exporters["local_silent"], ""): "down", (local, "L1"): "up"},
            {(other, ""): "up", (other, "L1"): "up"},
        ]
        if shard_of("127.0.0.1", 2) == 1:
            want.reverse()
        for shard, expected in zip(shards, want):
            wait_for(lambda: shard.active_targets() == expected, timeout=30,
                     message="shard %s to scrape %s (has %s)" % (shard.dir.name, expected, shard.active_targets()))

        # The query view scrapes nothing and sees both shards' series, each with its shard.
        def seen():
            return {(r["metric"]["instance"], r["metric"].get("group", ""), r["metric"].get("shard"))
                    for r in view.query('up{job="node"} == 1')}
        expected = {(local, "", str(shard_of("127.0.0.1", 2))), (local, "L1", str(shard_of("127.0.0.1", 2))),
                    (other, "", str(shard_of(OTHER_HOST, 2))), (other, "L1", str(shard_of(OTHER_HOST, 2)))}
        wait_for(lambda: seen() == expected, timeout=30, message="the query view to see both shards")
        assert view.active_targets() == {}
        count = view.query('count(node_load1{group=""})')
        assert [r["value"][1] for r in count] == ["2"]
    finally:
        for p in shards + ([view] if view else []):
            p.stop()


# --- the Alertmanager cluster --------------------------------------------------------------

def am_ctl(*args, **env):
    done = run(["bash", str(TOOLS / "alertmanager_ctl.sh")] + [str(a) for a in args],
               env=dict(os.environ, **env), timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr


def test_alertmanager_peers_with_the_example_flags_form_one_cluster(tmp_path):
    gossip = ["127.0.0.1:%d" % free_port() for _ in range(2)]
    web = [free_port() for _ in gossip]
    started = []
    try:
        for n in range(len(gossip)):
            # The example's flags, its host names made this machine's loopback addresses.
            am_ctl("start", tmp_path / str(n), web[n], "http://127.0.0.1:1", "ops",
                   VORN_AM_PEER=" ".join([str(n)] + gossip))
            started.append(tmp_path / str(n))
            flags = (tmp_path / str(n) / "cluster-args").read_text().split()
            assert "--cluster.listen-address=" + gossip[n] in flags, flags
            assert sorted(f for f in flags if f.startswith("--cluster.peer=")) == sorted("--cluster.peer=" + g for g in gossip)

        def cluster_sizes():
            try:
                return [len(get_json("http://127.0.0.1:%d/api/v2/status" % p)["cluster"]["peers"]) for p in web]
            except OSError:
                return None
        wait_for(lambda: cluster_sizes() == [2, 2], timeout=30, message="both peers to see each other")

        # A silence made at one peer is at the other.
        silence = {"matchers": [{"name": "alertname", "value": "X", "isRegex": False, "isEqual": True}],
                   "startsAt": "2020-01-01T00:00:00Z", "endsAt": "2100-01-01T00:00:00Z",
                   "createdBy": "test", "comment": "replicated"}
        req = urllib.request.Request("http://127.0.0.1:%d/api/v2/silences" % web[0], method="POST",
                                     data=json.dumps(silence).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            made = json.loads(r.read())["silenceID"]
        wait_for(lambda: made in [s["id"] for s in get_json("http://127.0.0.1:%d/api/v2/silences" % web[1])],
                 timeout=30, message="the silence at the second peer")
    finally:
        for d in started:
            am_ctl("stop", d)
