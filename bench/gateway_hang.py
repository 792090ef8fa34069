"""Driver of bench/gateway_hang.sh: request times while the gateway hangs."""

import json
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from capacity import API, request

JSON = {"Content-Type": "application/json"}


def timed(port, path, token):
    """(seconds, answer's code and message) of one GET."""
    start = time.monotonic()
    _, body = request(port, "GET", API + path, headers={"authToken": token})
    answer = json.loads(body)
    return time.monotonic() - start, "%s %s" % (answer.get("code"), answer.get("msg"))


def hanging(gw, on):
    if on:
        request(gw, "POST", "/_test/failure", json.dumps({"path": "*", "mode": "hang"}).encode(), JSON)
    else:
        request(gw, "POST", "/_test/failure/clear", b"{}", JSON)


def main():
    env = json.load(open(sys.argv[1]))
    port, gw, token = env["svc"]["port"], env["gateway"]["port"], env["gateway"]["token"]
    assert timed(port, "/hosts/lists", token)[1].startswith("200"), "the gateway answers at first"

    hanging(gw, True)
    took, answer = timed(port, "/overview/count", token)
    print("/overview/count, gateway hanging: %.1f s (%s)" % (took, answer))
    hanging(gw, False)
    # Answered again: a call in between shows it.
    timed(port, "/hosts/lists", token)

    hanging(gw, True)
    start = time.monotonic()
    with ThreadPoolExecutor(40) as pool:
        times = list(pool.map(lambda _: timed(port, "/hosts/lists", token), range(40)))
    whole = time.monotonic() - start
    s = sorted(t for t, _ in times)
    print("40 concurrent /hosts/lists, gateway hanging: all answered in %.1f s; each min %.1f s, "
          "median %.1f s, max %.1f s" % (whole, s[0], s[len(s) // 2], s[-1]))
    answers = {}
    for _, a in times:
        answers[a] = answers.get(a, 0) + 1
    for a, n in sorted(answers.items(), key=lambda kv: -kv[1]):
        print("  %2d x %s" % (n, a))
    took, answer = timed(port, "/hosts/lists", token)
    print("one more /hosts/lists right after: %.2f s (%s)" % (took, answer))
    hanging(gw, False)


if __name__ == "__main__":
    main()
