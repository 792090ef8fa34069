"""After the whole suite: no password or token the suite used reached any service's output.

Collected last (the name sorts last): every service the suite ran left its directory, and
every password and token handed out was registered (harness.remember_secret)."""

import os

from harness import SERVICE_DIRS, USED_SECRETS


def test_no_secret_in_any_service_output():
    secrets = set(USED_SECRETS)
    for name in ("VORN_PG_PASSWORD", "VORN_REDIS_PASSWORD", "VORN_SSH_PASSWORD"):
        if os.environ.get(name):
            secrets.add(os.environ[name])
    assert len(SERVICE_DIRS) >= 20, "run after the black-box suite: only %d service runs seen" % len(SERVICE_DIRS)
    assert len(secrets) >= 10, "too few secrets registered: %d" % len(secrets)
    scanned, hits = 0, []
    for directory in SERVICE_DIRS:
        if not directory.exists():
            continue
        for root, _, files in os.walk(directory):
            for name in files:
                path = os.path.join(root, name)
                # The service's own outputs: standard streams and log files. Its configuration
                # file holds the center's password by design.
                if name == "config.yaml" or name.startswith("known_hosts"):
                    continue
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                scanned += 1
                for secret in secrets:
                    if secret in text:
                        hits.append((path, secret[:3] + "..."))
    assert scanned >= len(SERVICE_DIRS), "scanned %d files" % scanned
    assert not hits, "secrets in service outputs: %s" % hits[:10]
