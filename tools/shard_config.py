#!/usr/bin/env python3
"""Turns a Prometheus configuration written by tools/prometheus_ctl.sh into one piece of the
sharded layout, from the examples the package ships (packaging/examples), so that local runs
and tests use their relabelling and remote reads as they are:

  shard_config.py shard CONFIG SHARD COUNT
      the job "node" keeps the targets of shard SHARD of COUNT (the relabelling of
      prometheus-shard.yml, its modulus and kept number set), and the shard's external label
  shard_config.py query CONFIG URL...
      the query view: scrapes nothing and reads every Prometheus at URL (base URLs) as
      prometheus-query.yml's remote_read entries do
  shard_config.py alertmanager N GOSSIP...
      the cluster flags of prometheus-alertmanager.default for its peer number N (from 0), one
      a line, with the example's addresses replaced in order by GOSSIP (host:port each)
"""

import shlex
import sys
from pathlib import Path

import yaml

EXAMPLES = Path(__file__).resolve().parents[1] / "packaging" / "examples"


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def shard_relabelling(shard, count):
    """The node job's relabel steps of the shard example, for shard number shard of count."""
    example = load(EXAMPLES / "prometheus-shard.yml")
    job = next(j for j in example["scrape_configs"] if j["job_name"] == "node")
    steps = [dict(s) for s in job["relabel_configs"]]
    hashmod = [s for s in steps if s.get("action") == "hashmod"]
    if len(hashmod) != 1:
        raise SystemExit("the shard example needs exactly one hashmod step")
    hashmod[0]["modulus"] = count
    keep = [s for s in steps
            if s.get("action") == "keep" and s.get("source_labels") == [hashmod[0]["target_label"]]]
    if len(keep) != 1:
        raise SystemExit("the shard example needs exactly one keep step on the hashmod's label")
    keep[0]["regex"] = str(shard)
    return steps, example["global"]["external_labels"]


def alertmanager_args():
    """The ARGS of the Alertmanager defaults example, split as the shell would."""
    with open(EXAMPLES / "prometheus-alertmanager.default", encoding="utf-8") as f:
        for line in f:
            if line.startswith("ARGS="):
                return shlex.split(shlex.split(line[len("ARGS="):])[0])
    raise SystemExit("the Alertmanager example sets no ARGS")


def alertmanager_flags(peer, gossip):
    """The example's cluster flags for peer number peer, its peers' addresses made gossip's."""
    args = alertmanager_args()
    peers = [a.split("=", 1)[1] for a in args if a.startswith("--cluster.peer=")]
    if len(peers) != len(gossip) or not 0 <= peer < len(peers):
        raise SystemExit("the example names %d peers" % len(peers))
    local = dict(zip(peers, gossip))
    flags = []
    for a in args:
        key, _, value = a.partition("=")
        if key == "--cluster.listen-address":
            value = gossip[peer]
        elif key == "--cluster.peer":
            value = local[value]
        flags.append("%s=%s" % (key, value))
    return flags + ["--cluster.advertise-address=" + gossip[peer]]


def main(argv):
    if len(argv) >= 4 and argv[1] == "alertmanager":
        print("\n".join(alertmanager_flags(int(argv[2]), argv[3:])))
        return
    if len(argv) < 3 or argv[1] not in ("shard", "query"):
        raise SystemExit(__doc__)
    mode, path = argv[1], argv[2]
    config = load(path)
    if mode == "shard":
        shard, count = int(argv[3]), int(argv[4])
        if not 0 <= shard < count:
            raise SystemExit("the shard's number must be below the number of shards")
        steps, labels = shard_relabelling(shard, count)
        for job in config["scrape_configs"]:
            if job["job_name"] == "node":
                job["relabel_configs"] = steps
        config["global"]["external_labels"] = dict(labels, shard=str(shard))
    else:
        entry = load(EXAMPLES / "prometheus-query.yml")["remote_read"][0]
        config = {"global": config["global"],
                  "remote_read": [dict(entry, url=url.rstrip("/") + "/api/v1/read") for url in argv[3:]]}
    with open(path, "w", encoding="utf-8") as f:
        yaml.safe_dump(config, f, sort_keys=False)


if __name__ == "__main__":
    main(sys.argv)
