#!/usr/bin/python3
"""A webhook receiver for Alertmanager in tests and local runs: it keeps every notification
posted to it, by path, and prints one line per notification.

  POST /<any path>       a notification (Alertmanager's webhook JSON); answered 200
  GET  /_test/received   [{"path", "receiver", "status", "alerts": [labels, ...]}, ...] in
                         arrival order; ?path=P keeps those posted to P
  POST /_test/reset      forgets them all

Usage: webhook_sink.py --port PORT [--host 127.0.0.1] [--verbose]
"""

import json
import sys
import threading
from urllib.parse import parse_qs

import standin_http
from standin_http import json_reply, text_reply


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = []


class Handler(standin_http.Handler):
    name = "webhook_sink"

    def route(self, url, body):
        st = self.state
        if url.path == "/_test/received" and self.command == "GET":
            want = parse_qs(url.query).get("path")
            with st.lock:
                items = [r for r in st.received if not want or r["path"] == want[0]]
            return json_reply(200, items)
        if url.path == "/_test/reset" and self.command == "POST":
            with st.lock:
                st.received.clear()
            return json_reply(200, {"ok": True})
        if self.command != "POST":
            return text_reply(405, "notifications are posted")
        try:
            doc = json.loads(body or b"{}")
        except ValueError:
            return text_reply(400, "not JSON")
        item = {"path": url.path, "receiver": doc.get("receiver", ""), "status": doc.get("status", ""),
                "alerts": [a.get("labels", {}) for a in doc.get("alerts", [])]}
        with st.lock:
            st.received.append(item)
        for labels in item["alerts"]:
            print("%s %s %s: %s on %s (%s, %s)" % (url.path, item["receiver"], item["status"],
                                                    labels.get("alertname", "?"), labels.get("instance", "?"),
                                                    labels.get("departmentName", "?"), labels.get("severity", "?")),
                  flush=True)
        return json_reply(200, {"ok": True})


def main(argv=None):
    parser = standin_http.argument_parser("webhook receiver stand-in that keeps what Alertmanager posts")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    return standin_http.serve(Handler, State(), args)


if __name__ == "__main__":
    sys.exit(main())
