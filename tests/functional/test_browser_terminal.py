"""The web terminal in headless Chromium: xterm.js on a page of tests/browser, driven by
tests/browser/terminal_e2e.mjs (playwright-core), against the service and the stack's SSH
server. Node, Chromium and the npm packages come from scripts/setup.sh; a missing one is a
failure."""

import functools
import http.server
import shutil
import subprocess
import threading
from pathlib import Path
from urllib.parse import urlencode

import pytest

from harness import REPO

BROWSER_DIR = REPO / "tests" / "browser"
CHROMIUM = Path("/usr/bin/chromium")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def static_site():
    """tests/browser served over HTTP on a free 127.0.0.1 port; yields its origin."""
    handler = functools.partial(QuietHandler, directory=str(BROWSER_DIR))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_terminal_page_types_a_command_and_resizes(service, ssh, static_site):
    node = shutil.which("node")
    assert node, "node is missing: run scripts/setup.sh"
    assert CHROMIUM.is_file(), "%s is missing: run scripts/setup.sh" % CHROMIUM
    for package in ("playwright-core", "@xterm/xterm"):
        assert (BROWSER_DIR / "node_modules" / package).is_dir(), \
            "%s is not installed in tests/browser: run scripts/setup.sh" % package

    svc = service({"web_terminal": {"allowed_origins": [static_site]}})
    page = static_site + "/terminal.html?" + urlencode({
        "service": "127.0.0.1:%d" % svc.http_port, "host": "127.0.0.1", "port": ssh.port,
        "user": ssh.user, "password": ssh.password})
    run = subprocess.run([node, "terminal_e2e.mjs", page], cwd=BROWSER_DIR, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, "browser test failed (exit %d)\n%s\n%s\n%s" % (
        run.returncode, run.stdout, run.stderr, svc.dump())
    assert "ok:" in run.stdout
