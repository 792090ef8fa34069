"""Measurements of the web terminal, run by bench/webterminal.sh (see there).

  webterminal.py throughput --service PORT --pid PID --bytes N --rounds R
      N bytes of zeros through base64 in the shell, read through the web terminal and through
      the OpenSSH client (with a pty) from the same SSH server, rounds alternating.
  webterminal.py memory --service PORT --pid PID --sessions S
      resident memory of the service before and with S open idle sessions.

The SSH server and its user come from VORN_SSH_* (scripts/stack.sh)."""

import argparse
import base64
import json
import os
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "functional"))
from harness import ws_connect  # noqa: E402

ROUTE = "/api/vorn-plugin-monitor/webterminal"
START, END = b"START-2", b"END-4"   # what the markers print; typed, they read START-$((1+1))
TICK = os.sysconf("SC_CLK_TCK")


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit("%s is not set (load the stack's stack.env)" % name)
    return value


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l.split()[1] for l in f if l.startswith("VmRSS:")))


def command(nbytes):
    return "echo START-$((1+1)); head -c %d /dev/zero | base64; echo END-$((2+2))" % nbytes


class Meter:
    """Counts the bytes between the start and the end marker, and the time between seeing them."""

    def __init__(self):
        self.tail = b""          # the last bytes seen, for a marker split between two reads
        self.offset = 0          # position of tail in the whole stream
        self.begin = None        # position just after the start marker
        self.started = None
        self.bytes = None
        self.seconds = None

    def feed(self, data):
        """True once the end marker has been seen."""
        now = time.monotonic()
        buf = self.tail + data
        if self.begin is None:
            i = buf.find(START)
            if i >= 0:
                self.begin, self.started = self.offset + i + len(START), now
        if self.begin is not None:
            j = buf.find(END, max(0, self.begin - self.offset))
            if j >= 0:
                self.bytes = self.offset + j - self.begin
                self.seconds = now - self.started
                return True
        keep = max(len(START), len(END))
        self.tail = buf[-keep:]
        self.offset += len(buf) - len(self.tail)
        return False


def open_terminal(port, timeout=30.0):
    doc = {"username": env("VORN_SSH_USER"), "password": env("VORN_SSH_PASSWORD"),
           "ipaddress": "127.0.0.1", "port": int(env("VORN_SSH_PORT"))}
    msg = base64.b64encode(json.dumps(doc).encode()).decode()
    ws = ws_connect("ws://127.0.0.1:%d%s?msg=%s" % (port, ROUTE, quote(msg, safe="")), timeout=timeout)
    if ws.status != 101:
        sys.exit("upgrade refused: %d %r" % (ws.status, ws.body))
    return ws


def wait_prompt(ws, timeout=60.0):
    deadline = time.monotonic() + timeout
    seen = b""
    while not seen.endswith((b"$ ", b"# ")):
        msg = ws.recv(max(0.0, deadline - time.monotonic()))
        if msg.kind != "binary":
            sys.exit("no shell: %r" % (msg,))
        seen += msg.data


def through_terminal(port, pid, nbytes):
    ws = open_terminal(port)
    wait_prompt(ws)
    meter = Meter()
    cpu = cpu_seconds(pid)
    ws.send_text("1" + base64.b64encode((command(nbytes) + "\r").encode()).decode())
    while True:
        msg = ws.recv(600)
        if msg.kind != "binary":
            sys.exit("the session ended during the transfer: %r" % (msg,))
        if meter.feed(msg.data):
            break
    cpu = cpu_seconds(pid) - cpu
    ws.send_text("1" + base64.b64encode(b"exit\r").decode())
    ws.messages_until_closed(30)
    return meter, cpu


def through_openssh(nbytes):
    argv = ["sshpass", "-p", env("VORN_SSH_PASSWORD"), "ssh", "-tt", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p", env("VORN_SSH_PORT"),
            "%s@127.0.0.1" % env("VORN_SSH_USER"), command(nbytes)]
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    meter = Meter()
    fd = child.stdout.fileno()
    while True:
        data = os.read(fd, 1 << 20)
        if not data:
            sys.exit("the OpenSSH client ended before the end marker: %s"
                     % child.stderr.read().decode("utf-8", "replace"))
        if meter.feed(data):
            break
    child.stdin.close()
    child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    # The ssh client's own CPU time (sshpass's relay besides).
    return meter, usage.ru_utime + usage.ru_stime


def mb(n):
    return n / 1e6


def throughput(args):
    print("== output throughput: head -c %d /dev/zero | base64 (%d rounds, alternating)" % (args.bytes, args.rounds))
    rates = {"terminal": [], "openssh": []}
    for r in range(1, args.rounds + 1):
        t, t_cpu = through_terminal(args.service, args.pid, args.bytes)
        o, o_cpu = through_openssh(args.bytes)
        rates["terminal"].append(t.bytes / t.seconds)
        rates["openssh"].append(o.bytes / o.seconds)
        print("round %d: web terminal %.1f MB/s (%s bytes in %.2f s, service CPU %.2f s); "
              "OpenSSH client %.1f MB/s (%s bytes in %.2f s, client CPU %.2f s)"
              % (r, mb(t.bytes / t.seconds), format(t.bytes, ","), t.seconds, t_cpu,
                 mb(o.bytes / o.seconds), format(o.bytes, ","), o.seconds, o_cpu))
        if abs(t.bytes - o.bytes) > 0.01 * o.bytes:
            print("warning: the two sides counted different byte totals")
    term = sum(rates["terminal"]) / len(rates["terminal"])
    ossh = sum(rates["openssh"]) / len(rates["openssh"])
    print("web terminal: %.1f MB/s, OpenSSH client: %.1f MB/s (means)" % (mb(term), mb(ossh)))
    print("ratio web terminal / OpenSSH: %.2f (goal >= 0.8)" % (term / ossh))


def memory(args):
    print("== resident memory per open idle session (%d sessions)" % args.sessions)
    warm = open_terminal(args.service)   # first-session costs (libraries, pools) are not per session
    wait_prompt(warm)
    warm.close()
    time.sleep(1)
    before = rss_kb(args.pid)
    sockets = []
    batch = 20
    for start in range(0, args.sessions, batch):
        opened = [open_terminal(args.service) for _ in range(min(batch, args.sessions - start))]
        for ws in opened:
            wait_prompt(ws)
        sockets += opened
    time.sleep(2)
    with_sessions = rss_kb(args.pid)
    for ws in sockets:
        ws.close()
    time.sleep(2)
    after = rss_kb(args.pid)
    per = (with_sessions - before) / args.sessions
    print("service RSS: %s kB before, %s kB with %d sessions, %s kB after closing them"
          % (format(before, ","), format(with_sessions, ","), args.sessions, format(after, ",")))
    print("per session: %.0f kB (goal <= 1024 kB)" % per)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["throughput", "memory"])
    p.add_argument("--service", type=int, required=True, help="the service's HTTP port")
    p.add_argument("--pid", type=int, required=True, help="the service's process id")
    p.add_argument("--bytes", type=int, default=50_000_000)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--sessions", type=int, default=100)
    args = p.parse_args()
    throughput(args) if args.what == "throughput" else memory(args)


if __name__ == "__main__":
    main()
