"""What the stand-in servers of this folder have in common: the plumbing of their HTTP
handler, their replies, their command line's --port and --host, and how they serve and
print the line that names their port.

A reply is (status, body, content type, extra headers or None); the body is text or bytes.
"""

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

TEXT = "text/plain;charset=UTF-8"
JSON = "application/json;charset=UTF-8"


class HttpError(Exception):
    """A refusal: the HTTP status and the text that says why."""

    def __init__(self, status, body):
        super().__init__(body)
        self.status = status
        self.body = body


def text_reply(status, body, headers=None):
    return status, body, TEXT, headers


def json_reply(status, obj):
    return status, json.dumps(obj, ensure_ascii=False), JSON, None


class Handler(BaseHTTPRequestHandler):
    """Hands every request to route(url, body), which returns the reply, or None to drop
    the connection without one."""

    protocol_version = "HTTP/1.1"
    # The header and the body go out in separate writes: without this, the body waits for the
    # client's delayed acknowledgement of the header (40 ms per answer).
    disable_nagle_algorithm = True
    name = None    # the program's name, which starts its lines on stderr and stdout
    state = None   # set by serve
    verbose = False

    def log_message(self, fmt, *args):
        if self.verbose:
            sys.stderr.write(self.name + ": " + (fmt % args) + "\n")

    def route(self, url, body):
        raise NotImplementedError

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, reply):
        status, body, ctype, extra = reply
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        body = self.read_body()
        try:
            reply = self.route(urlsplit(self.path), body)
        except Exception as err:  # a fault of the stand-in itself
            self.send(text_reply(500, "%s internal error: %r" % (self.name, err)))
            raise
        if reply is None:
            self.close_connection = True
            return
        self.send(reply)


def argument_parser(description):
    """A parser with the options every stand-in takes first: --port, --host and --nagle."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--nagle", action="store_true",
                        help="keep Nagle's algorithm on, as http.server does by default: an answer's "
                             "body then waits for the client's acknowledgement of its header")
    return parser


class _Server(ThreadingHTTPServer):
    # http.server's backlog of 5 overflows when a service sends a burst of calls at once: the
    # dropped connection attempts are retried by the kernel only after a second, past the
    # callers' time-outs.
    request_queue_size = 128
    daemon_threads = True


def serve(handler, state, args, on_stop=None):
    """Serves with handler on args.host and args.port until interrupted, after printing
    "NAME listening on HOST:PORT"; on_stop runs before the socket closes.  Returns 0."""
    handler.state = state
    handler.verbose = args.verbose
    handler.disable_nagle_algorithm = not getattr(args, "nagle", False)
    server = _Server((args.host, args.port), handler)
    host, port = server.server_address[:2]
    print("%s listening on %s:%d" % (handler.name, host, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        if on_stop is not None:
            on_stop()
        server.server_close()
    return 0
