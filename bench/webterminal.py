"""Measurements of the web terminal, run by bench/webterminal.sh (see there).

  webterminal.py throughput --service PORT --pid PID --bytes N --rounds R
      N bytes of zeros through base64 in the shell, read through the web terminal and through
      the OpenSSH client (with a pty) from the same SSH server, rounds alternating.
  webterminal.py memory --service PORT --pid PID --sessions S
      resident memory of the service before and with S open idle sessions.
  webterminal.py slow --service PORT --pid PID --sessions S --rate B --seconds T
      S sessions whose shells print far more than their readers take, each reader taking B
      bytes a second for T seconds: what the service holds for them beyond S idle sessions.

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
        self.ended = None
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
                self.ended = now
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
    opened = time.monotonic()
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
    return meter, cpu, meter.ended - opened


def through_openssh(nbytes):
    argv = ["sshpass", "-p", env("VORN_SSH_PASSWORD"), "ssh", "-tt", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p", env("VORN_SSH_PORT"),
            "%s@127.0.0.1" % env("VORN_SSH_USER"), command(nbytes)]
    opened = time.monotonic()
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
    return meter, usage.ru_utime + usage.ru_stime, meter.ended - opened


def mb(n):
    return n / 1e6


def throughput(args):
    print("== output throughput: head -c %d /dev/zero | base64 (%d rounds, alternating)" % (args.bytes, args.rounds))
    # Timed from the start marker to the end marker on both sides, so that neither side's
    # connection, login and shell start are counted; the times from the opening (the WebSocket's
    # connect, the ssh client's start) are printed beside them.
    rates = {"terminal": [], "openssh": []}
    whole = {"terminal": [], "openssh": []}
    for r in range(1, args.rounds + 1):
        t, t_cpu, t_all = through_terminal(args.service, args.pid, args.bytes)
        o, o_cpu, o_all = through_openssh(args.bytes)
        rates["terminal"].append(t.bytes / t.seconds)
        rates["openssh"].append(o.bytes / o.seconds)
        whole["terminal"].append(t.bytes / t_all)
        whole["openssh"].append(o.bytes / o_all)
        print("round %d: web terminal %.1f MB/s (%s bytes in %.2f s, %.2f s from the opening, service CPU %.2f s); "
              "OpenSSH client %.1f MB/s (%s bytes in %.2f s, %.2f s from the opening, client CPU %.2f s)"
              % (r, mb(t.bytes / t.seconds), format(t.bytes, ","), t.seconds, t_all, t_cpu,
                 mb(o.bytes / o.seconds), format(o.bytes, ","), o.seconds, o_all, o_cpu))
        if abs(t.bytes - o.bytes) > 0.01 * o.bytes:
            print("warning: the two sides counted different byte totals")
    mean = lambda xs: sum(xs) / len(xs)
    term, ossh = mean(rates["terminal"]), mean(rates["openssh"])
    print("web terminal: %.1f MB/s, OpenSSH client: %.1f MB/s (means)" % (mb(term), mb(ossh)))
    print("ratio web terminal / OpenSSH: %.2f (goal >= 1.0; rounds: %s)"
          % (term / ossh, ", ".join("%.2f" % (a / b) for a, b in zip(rates["terminal"], rates["openssh"]))))
    print("ratio from the opening, login included on both sides: %.2f"
          % (mean(whole["terminal"]) / mean(whole["openssh"])))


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


def slow(args):
    """Sessions whose readers are slower than their shells: each shell prints without end, each
    reader takes args.rate bytes a second off its socket; the service's resident memory beyond
    the same sessions idle."""
    print("== slow readers: %d sessions reading %d bytes/s for %d s" % (args.sessions, args.rate, args.seconds))
    warm = open_terminal(args.service)
    wait_prompt(warm)
    warm.close()
    time.sleep(1)
    sockets = []
    for _ in range(args.sessions):
        ws = open_terminal(args.service)
        wait_prompt(ws)
        sockets.append(ws)
    time.sleep(2)
    idle = rss_kb(args.pid)
    for ws in sockets:
        ws.send_text("1" + base64.b64encode(b"cat /dev/zero | base64\r").decode())
    tick = 0.1
    per_tick = max(1, int(args.rate * tick))
    taken = [0] * len(sockets)
    peak = idle
    begin = time.monotonic()
    next_tick = begin
    while time.monotonic() - begin < args.seconds:
        for i, ws in enumerate(sockets):
            want = per_tick
            ws.sock.setblocking(False)
            while want > 0:
                try:
                    chunk = ws.sock.recv(want)
                except BlockingIOError:
                    break
                if not chunk:
                    sys.exit("a slow session ended during the run")
                taken[i] += len(chunk)
                want -= len(chunk)
        peak = max(peak, rss_kb(args.pid))
        next_tick += tick
        time.sleep(max(0.0, next_tick - time.monotonic()))
    held = rss_kb(args.pid)
    elapsed = time.monotonic() - begin
    for ws in sockets:
        ws.abort()
    time.sleep(3)
    after = rss_kb(args.pid)
    print("service RSS: %s kB with %d idle sessions, %s kB at the end of the run (peak %s kB), %s kB after "
          "closing them" % (format(idle, ","), args.sessions, format(held, ","), format(peak, ","), format(after, ",")))
    print("readers took %.0f bytes/s each on average" % (sum(taken) / len(taken) / elapsed))
    print("held per slow session: %.0f kB at the end, %.0f kB at the peak (goal <= 1024 kB)"
          % ((held - idle) / args.sessions, (peak - idle) / args.sessions))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["throughput", "memory", "slow"])
    p.add_argument("--service", type=int, required=True, help="the service's HTTP port")
    p.add_argument("--pid", type=int, required=True, help="the service's process id")
    p.add_argument("--bytes", type=int, default=50_000_000)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--sessions", type=int, default=100)
    p.add_argument("--rate", type=int, default=100_000, help="bytes a second each slow reader takes")
    p.add_argument("--seconds", type=float, default=20.0, help="how long the slow readers read")
    args = p.parse_args()
    {"throughput": throughput, "memory": memory, "slow": slow}[args.what](args)


if __name__ == "__main__":
    main()
