"""Driver of bench/readyz_busy.sh: 200 concurrent probes while the gateway lane is held."""

import collections
import json
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from capacity import API, request

LISTINGS = 40
PROBES = 200


def held_calls(gw):
    _, body = request(gw, "GET", "/_test/calls")
    return len([c for c in json.loads(body) if c.get("status") is None])


def probe(port):
    began = time.monotonic()
    try:
        status, body = request(port, "GET", "/readyz", timeout=60)
        outcome = "%d %s" % (status, body.decode().strip())
    except Exception as e:  # noqa: BLE001 - a 503 or no answer is an outcome to count
        outcome = getattr(e, "code", None) and "%d %s" % (e.code, e.read().decode().strip()) or type(e).__name__
    return outcome, time.monotonic() - began


def main():
    env = json.load(open(sys.argv[1]))
    port, gw = env["svc"]["port"], env["gateway"]["port"]
    request(gw, "POST", "/_test/failure", json.dumps({"path": "*", "mode": "hang"}).encode(),
            {"Content-Type": "application/json"})
    try:
        with ThreadPoolExecutor(LISTINGS) as listers:
            for _ in range(LISTINGS):
                listers.submit(request, port, "GET", API + "/hosts/lists", None, {"authToken": env["gateway"]["token"]})
            deadline = time.monotonic() + 15
            while held_calls(gw) < 16 and time.monotonic() < deadline:
                time.sleep(0.1)
            print("gateway calls held when the probes start: %d" % held_calls(gw))
            with ThreadPoolExecutor(PROBES) as pool:
                answers = list(pool.map(lambda _: probe(port), range(PROBES)))
    finally:
        request(gw, "POST", "/_test/failure/clear", b"{}", {"Content-Type": "application/json"})
    counts = collections.Counter(a[0] for a in answers)
    times = sorted(a[1] for a in answers)
    print("probes: %d; answered 200 ok: %d" % (PROBES, counts.get("200 ok", 0)))
    for outcome, n in counts.most_common():
        print("  %4d  %s" % (n, outcome))
    print("latency p50 %.3f s, max %.3f s" % (times[len(times) // 2], times[-1]))
    sys.exit(0 if counts.get("200 ok", 0) == PROBES else 1)


if __name__ == "__main__":
    main()
