#!/usr/bin/python3
"""A small in-memory stand-in for the platform's API gateway, for local runs and tests.

It answers the gateway calls vorn-plugin-monitor makes, under the gateway's root:

  GET  /api/hosts/list?paged=false&search=EXPR     hosts the token may see, filtered
  GET  /api/batches?paged=false&sortBy=id&sortOrder=desc
                                                    the token's batches
  GET  /api/batches/ipList?id=N                     the hosts of batch N the token may see
  POST /api/hosts/runScript                         takes a script run on hosts
  POST /api/hosts/runScript/logUpdate               takes the update of a run's log entry

Every call must carry a known token in the header AuthToken.  Answers are the gateway's
envelope {"code": "0", "message": "success", "data": {"total": N, "results": [...]}};
a failure has another code, a message and "data": null:

  no or unknown token   code "401", message "token无效", HTTP status authStatus (401
                        unless the state says otherwise)
  bad search or id      code "400", HTTP 200
  POST body not JSON    code "400", HTTP 400; a Content-Type other than application/json
                        gets code "415", HTTP 415
  wrong method, path    code "405" / "404" with the same HTTP status

The search expression is the gateway's filter language: @{ ... } around conditions
`field ~ "text"` (the field contains text, letter case ignored) or `field = "text"`
(equal), joined by `and`, `or` and parentheses; "\\" escapes a character inside the
quotes.  Fields: ip, agentStatus, architecture, uuid, departmentName, operatingSystem,
version, and osInfo (operatingSystem and version joined by a blank).  No search, or an
empty one, lists every visible host.  With paged other than "false" the lists are cut
into pages by page (from 1) and size (default 10); total stays the full count.  Batches
are ordered by sortBy (id, name or createdAt; id when absent), ascending unless sortOrder
is "desc".

A runScript body is {AuthToken, timeout, webIp, type, taskId, hostIds, command}.  Each
host id the token may see gets a sub-log id (text); the answer's data is {taskId,
subLogs: [{hostId, subLogId}], refused: [host ids unknown or not visible]}.  When a
callback URL is set, a background thread then posts, after the callback's delay, one
script result per sub-log to that URL, in hostIds order, as JSON whose members are all
text: AuthToken (the header token of the run), hostId, type, taskId, stdout, uuid, ip,
deptName, departmentId, operatingSystem, architecture, osVersion, subLogId.  The stdout
is the host's own text if set, else the text for the run's type; by default
  "1" "node_exporter 版本:1.6.1\\n安装成功", "2" "卸载成功",
  "3" "node_exporter 版本:1.7.0\\n升级成功", any other type "".
A logUpdate body {subLogId, stdout, status} is answered
{"code": "0", "message": "ok", "data": {"detail": "日志已更新"}}.

State, as set by POST /_test/state or --preload (GET /_test/state shows it with the
defaults filled in):

  {"hosts":   [{"id": 1, "uuid": "...", "ip": "10.0.0.1", "departmentName": "...",
                "departmentId": 3, "operatingSystem": "CentOS", "architecture": "x86_64",
                "version": "7.9", "agentStatus": "在线", "installTime": "..."}],
   "batches": [{"id": 10, "createdAt": "...", "description": "...", "name": "...",
                "userName": "...", "hostIds": [1]}],
   "tokens":  {"TOKEN": {"hosts": [1] or "*", "batches": [10] or "*"}},
   "authStatus": 401,
   "callback": {"url": "http://127.0.0.1:PORT/...", "delay": 0.0,
                "stdout": {"1": "..."}, "hostStdout": {"1": "..." or {"3": "..."}}}}

Only a host's and a batch's id are required; missing text members are "", missing
numbers 0.  Host members other than installTime are listed as given (so members of a
wrong JSON type or unknown members reach the client as they are); installTime only shows
in batch host lists.  A token whose hosts or batches are absent (or null, or "*") sees
them all.  Batch and token entries may name only hosts and batches of the state.
hostStdout keys are host ids; a text there is used for every type, an object by type.

Control endpoints under /_test (no authentication):

  GET  /_test/state          the state as above
  POST /_test/state          replace the state (recorded calls and failures are kept)
  POST /_test/callback       {url (null stops posting), delay, stdout, hostStdout}
  GET  /_test/calls          every /api call: [{method, path, query (raw, as sent),
                             params {name: value}, headers {name as sent: value}, body
                             (text), json (the body decoded, or null), status, time}];
                             status is null while the call is held, 0 when it was dropped
  GET  /_test/scripts        runScript calls taken on: [{token (header), body, subLogs}]
  GET  /_test/log-updates    logUpdate calls taken on: [{token, body, known}], known
                             telling whether the subLogId was issued by a run
  GET  /_test/callbacks      script results posted back: [{url, hostId, body, status,
                             answer, error}]
  GET  /_test/failures       {path: failure} of the switches set
  POST /_test/failure        {path, mode[, code, message, data, status, body, times]}
  POST /_test/failure/clear  {path} clears that switch, {} all; held calls go on
  POST /_test/reset          empty state, no switches, forget every record; held calls go on

A failure switch applies to one gateway path, or to all with path "*" (a path's own
switch wins).  Modes: "code" answers the envelope with code (default "500"), message
(default "服务内部错误") and data (any JSON, default null; {"total": 0} answers a list
without results, {"total": 0, "results": []} an empty one) with HTTP status (default
200); "html" answers an HTML error
page with status (default 502); "hang" holds the call unanswered until the switch is
cleared (the call then goes on as usual) or the server stops; "close" drops the
connection without an answer.  times N ends the switch after N calls.  Switches apply
before the token is looked at.

Usage: fake_gateway.py --port PORT [--host 127.0.0.1] [--preload FILE] [--verbose]

--port 0 picks a free port; the line printed once listening names it.
"""

import http.client
import json
import sys
import threading
import time
from http import HTTPStatus
from urllib.parse import parse_qsl, urlsplit

import standin_http
from standin_http import json_reply, text_reply

HOSTS_LIST = "/api/hosts/list"
BATCHES = "/api/batches"
BATCH_HOSTS = "/api/batches/ipList"
RUN_SCRIPT = "/api/hosts/runScript"
LOG_UPDATE = "/api/hosts/runScript/logUpdate"
ROUTES = {HOSTS_LIST: "GET", BATCHES: "GET", BATCH_HOSTS: "GET",
          RUN_SCRIPT: "POST", LOG_UPDATE: "POST"}

# Members in the order they are listed, with their defaults.
HOST_MEMBERS = (("uuid", ""), ("ip", ""), ("departmentName", ""), ("departmentId", 0),
                ("operatingSystem", ""), ("architecture", ""), ("version", ""),
                ("agentStatus", ""))
HOST_INTERNAL = ("installTime",)
BATCH_MEMBERS = (("createdAt", ""), ("description", ""), ("name", ""), ("userName", ""))
BATCH_HOST_MEMBERS = ("id", "ip", "operatingSystem", "version", "agentStatus", "installTime")
DEFAULT_STDOUT = {
    "1": "node_exporter 版本:1.6.1\n安装成功",
    "2": "卸载成功",
    "3": "node_exporter 版本:1.7.0\n升级成功",
}
FAILURE_MODES = ("code", "html", "hang", "close")
FIRST_SUB_LOG_ID = 1001
CALLBACK_TIMEOUT = 10.0
HTML_PAGE = """<html>
<head><title>%(status)d %(phrase)s</title></head>
<body>
<center><h1>%(status)d %(phrase)s</h1></center>
<hr><center>gateway</center>
</body>
</html>
"""


class HttpError(standin_http.HttpError):
    """A refusal answered with the gateway envelope."""

    def __init__(self, status, code, message):
        super().__init__(status, message)
        self.code = code
        self.message = message


def bad_state(message):
    return HttpError(400, "400", "invalid state: " + message)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def text_of(value):
    return "" if value is None else value if isinstance(value, str) else json.dumps(value)


# --- search expressions ------------------------------------------------------


class SearchError(ValueError):
    pass


SEARCH_FIELDS = {
    "ip": lambda h: h.get("ip"),
    "agentStatus": lambda h: h.get("agentStatus"),
    "architecture": lambda h: h.get("architecture"),
    "uuid": lambda h: h.get("uuid"),
    "departmentName": lambda h: h.get("departmentName"),
    "operatingSystem": lambda h: h.get("operatingSystem"),
    "version": lambda h: h.get("version"),
    "osInfo": lambda h: ("%s %s" % (text_of(h.get("operatingSystem")),
                                    text_of(h.get("version")))).strip(),
}


def tokenize(text):
    """Splits a search expression into (kind, value) pairs."""
    tokens, i = [], 0
    while i < len(text):
        ch = text[i]
        if ch.isspace():
            i += 1
        elif text.startswith("@{", i):
            tokens.append(("open", "@{"))
            i += 2
        elif ch in "(){}~=":
            tokens.append((ch, ch))
            i += 1
        elif ch == '"':
            i += 1
            out = []
            while True:
                if i >= len(text):
                    raise SearchError("unterminated text")
                ch = text[i]
                if ch == "\\" and i + 1 < len(text):
                    out.append(text[i + 1])
                    i += 2
                elif ch == '"':
                    i += 1
                    break
                else:
                    out.append(ch)
                    i += 1
            tokens.append(("text", "".join(out)))
        elif ch.isalpha() or ch == "_":
            start = i
            while i < len(text) and (text[i].isalnum() or text[i] == "_"):
                i += 1
            word = text[start:i]
            low = word.lower()
            tokens.append((low, low) if low in ("and", "or") else ("name", word))
        else:
            raise SearchError("unexpected %r at %d" % (ch, i))
    return tokens


def parse_search(text):
    """Turns a search expression into a predicate over host records."""
    tokens = tokenize(text)
    pos = [0]

    def peek():
        return tokens[pos[0]][0] if pos[0] < len(tokens) else None

    def take(kind):
        if peek() != kind:
            found = tokens[pos[0]][1] if pos[0] < len(tokens) else "the end"
            raise SearchError("expected %s, found %s" % (kind, found))
        pos[0] += 1
        return tokens[pos[0] - 1][1]

    def either():
        terms = [both()]
        while peek() == "or":
            take("or")
            terms.append(both())
        return lambda h: any(t(h) for t in terms)

    def both():
        factors = [factor()]
        while peek() == "and":
            take("and")
            factors.append(factor())
        return lambda h: all(f(h) for f in factors)

    def factor():
        if peek() == "(":
            take("(")
            inner = either()
            take(")")
            return inner
        name = take("name")
        if name not in SEARCH_FIELDS:
            raise SearchError("unknown field %s" % name)
        field = SEARCH_FIELDS[name]
        if peek() == "~":
            take("~")
            want = take("text").lower()
            return lambda h: want in text_of(field(h)).lower()
        take("=")
        want = take("text")
        return lambda h: text_of(field(h)) == want

    take("open")
    predicate = either()
    take("}")
    if pos[0] != len(tokens):
        raise SearchError("trailing %s" % tokens[pos[0]][1])
    return predicate


# --- state -------------------------------------------------------------------


def in_order(record, members):
    """record with id first, then members (absent ones at their default), then the rest."""
    out = {"id": record["id"]}
    for key, default in members:
        out[key] = record.get(key, default)
    out.update((k, v) for k, v in record.items() if k not in out)
    return out


def records_of(doc, plural, kind, members, check=None):
    """The records of doc[plural], each checked and put in order with its defaults, then
    given to check; and the set of their ids."""
    records = doc.get(plural) or []
    if not isinstance(records, list):
        raise bad_state("%s must be a list" % plural)
    ids = set()
    for n, record in enumerate(records):
        if not isinstance(record, dict) or not is_int(record.get("id")):
            raise bad_state("every %s needs an integer id" % kind)
        if record["id"] in ids:
            raise bad_state("%s id %d twice" % (kind, record["id"]))
        ids.add(record["id"])
        records[n] = record = in_order(record, members)
        if check is not None:
            check(record)
    return records, ids


def normalise_state(doc):
    """Checks a state document and fills in its defaults; returns the copy to keep."""
    if not isinstance(doc, dict):
        raise bad_state("the state must be an object")
    doc = json.loads(json.dumps(doc))
    hosts, host_ids = records_of(doc, "hosts", "host", HOST_MEMBERS + (("installTime", ""),))

    def check_batch(batch):
        members = batch["hostIds"]
        if not isinstance(members, list) or not all(m in host_ids for m in members):
            raise bad_state("batch %d names a host that is not in the state" % batch["id"])

    batches, batch_ids = records_of(doc, "batches", "batch",
                                    BATCH_MEMBERS + (("hostIds", []),), check_batch)
    tokens = doc.get("tokens") or {}
    if not isinstance(tokens, dict):
        raise bad_state("tokens must be an object")
    for token, sees in list(tokens.items()):
        sees = {} if sees is None else sees
        if not isinstance(sees, dict):
            raise bad_state("token %s: give an object with hosts and batches" % token)
        for key, known in (("hosts", host_ids), ("batches", batch_ids)):
            value = sees.get(key)
            if value is None or value == "*":
                sees[key] = "*"
            elif not isinstance(value, list) or not all(v in known for v in value):
                raise bad_state("token %s names %s that are not in the state" % (token, key))
        tokens[token] = sees
    status = doc.get("authStatus", 401)
    if not is_int(status) or not 200 <= status <= 599:
        raise bad_state("authStatus must be an HTTP status")
    return {"hosts": hosts, "batches": batches, "tokens": tokens, "authStatus": status,
            "callback": normalise_callback(doc.get("callback"))}


def normalise_callback(doc):
    if doc is None:
        return None
    if not isinstance(doc, dict):
        raise bad_state("callback must be an object")
    if doc.get("url") is None:
        return None
    url = urlsplit(doc["url"]) if isinstance(doc["url"], str) else None
    if url is None or url.scheme != "http" or not url.hostname:
        raise bad_state("callback url must be an http:// URL")
    delay = doc.get("delay", 0.0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise bad_state("callback delay must be a number of seconds")
    stdout = doc.get("stdout") or {}
    host_stdout = doc.get("hostStdout") or {}
    if not isinstance(stdout, dict) or not all(isinstance(v, str) for v in stdout.values()):
        raise bad_state("callback stdout must map types to texts")
    if not isinstance(host_stdout, dict) or not all(
            isinstance(v, str) or (isinstance(v, dict)
                                   and all(isinstance(t, str) for t in v.values()))
            for v in host_stdout.values()):
        raise bad_state("callback hostStdout must map host ids to a text or to texts by type")
    return {"url": doc["url"], "delay": delay,
            "stdout": dict(DEFAULT_STDOUT, **{str(k): v for k, v in stdout.items()}),
            "hostStdout": {str(k): v for k, v in host_stdout.items()}}


def empty_state():
    return normalise_state({})


class State:
    """All server data, guarded by one condition variable."""

    def __init__(self):
        self.cond = threading.Condition()
        self.data = empty_state()
        self.failures = {}   # path or "*" -> switch
        self.held = []       # calls held by a hang switch: {"key", "released"}
        self.calls = []
        self.scripts = []
        self.log_updates = []
        self.callbacks = []
        self.sub_logs = set()
        self.next_sub_log = FIRST_SUB_LOG_ID
        self.stopping = False

    def sees(self, token):
        """The token's visibility entry, or None for an unknown token."""
        if not token:
            return None
        return self.data["tokens"].get(token)

    def visible_hosts(self, sees):
        return [h for h in self.data["hosts"] if sees["hosts"] == "*" or h["id"] in sees["hosts"]]

    def visible_batches(self, sees):
        return [b for b in self.data["batches"]
                if sees["batches"] == "*" or b["id"] in sees["batches"]]

    def take_failure(self, path):
        """The switch for path, counting the call against its times; None if none."""
        key = path if path in self.failures else "*" if "*" in self.failures else None
        if key is None:
            return None
        switch = self.failures[key]
        if switch.get("times") is not None:
            switch["times"] -= 1
            if switch["times"] <= 0:
                del self.failures[key]
        return dict(switch, key=key)

    def clear_failures(self, path=None):
        if path is None:
            self.failures.clear()
        else:
            self.failures.pop(path, None)
        for hold in self.held:
            if path is None or hold["key"] == path:
                hold["released"] = True
        self.cond.notify_all()


def normalise_failure(req):
    path = req.get("path")
    if path != "*" and path not in ROUTES:
        raise HttpError(400, "400", "path must be one of %s or *" % ", ".join(sorted(ROUTES)))
    mode = req.get("mode")
    if mode not in FAILURE_MODES:
        raise HttpError(400, "400", "mode must be one of %s" % ", ".join(FAILURE_MODES))
    switch = {"mode": mode}
    if mode == "code":
        switch["code"] = text_of(req.get("code", "500"))
        switch["message"] = text_of(req.get("message", "服务内部错误"))
        switch["data"] = req.get("data")
        switch["status"] = req.get("status", 200)
    elif mode == "html":
        switch["status"] = req.get("status", 502)
        if req.get("body") is not None:
            switch["body"] = text_of(req["body"])
    if "status" in switch and (not is_int(switch["status"]) or not 200 <= switch["status"] <= 599):
        raise HttpError(400, "400", "status must be an HTTP status")
    times = req.get("times")
    if times is not None:
        if not is_int(times) or times < 1:
            raise HttpError(400, "400", "times must be a positive integer")
        switch["times"] = times
    return path, switch


def envelope(status, code, message, data):
    return json_reply(status, {"code": code, "message": message, "data": data})


def ok(data, message="success"):
    return envelope(200, "0", message, data)


def html_reply(status, body=None):
    try:
        phrase = HTTPStatus(status).phrase
    except ValueError:
        phrase = "Error"
    page = body if body is not None else HTML_PAGE % {"status": status, "phrase": phrase}
    return status, page, "text/html;charset=UTF-8", None


def page_of(items, params):
    """The whole list with paged=false, else the page asked for by page and size."""
    if params.get("paged") == "false":
        return items
    try:
        page = max(int(params.get("page") or 1), 1)
        size = max(int(params.get("size") or 10), 0)
    except ValueError:
        raise HttpError(200, "400", "page and size must be integers")
    return items[(page - 1) * size:page * size]


# --- script results posted back ---------------------------------------------


def script_stdout(callback, host_id, op_type):
    own = callback["hostStdout"].get(str(host_id))
    if isinstance(own, str):
        return own
    if isinstance(own, dict) and op_type in own:
        return own[op_type]
    return callback["stdout"].get(op_type, "")


def post_results(state, callback, results):
    """Posts each script result to the callback URL; runs on its own thread."""
    if callback["delay"]:
        time.sleep(callback["delay"])
    url = urlsplit(callback["url"])
    target = (url.path or "/") + ("?" + url.query if url.query else "")
    for result in results:
        entry = {"url": callback["url"], "hostId": result["hostId"], "body": result,
                 "status": None, "answer": None, "error": None}
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=CALLBACK_TIMEOUT)
        try:
            conn.request("POST", target, body=json.dumps(result, ensure_ascii=False).encode("utf-8"),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            entry["status"] = resp.status
            entry["answer"] = resp.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as err:
            entry["error"] = "%s: %s" % (type(err).__name__, err)
        finally:
            conn.close()
        with state.cond:
            state.callbacks.append(entry)
            state.cond.notify_all()


# --- the server --------------------------------------------------------------


class Handler(standin_http.Handler):
    name = "fake-gateway"
    server_version = "fake-gateway/1.0"

    def dispatch(self):
        self.after = None
        super().dispatch()
        if self.after is not None:
            threading.Thread(target=self.after, daemon=True).start()

    def route(self, url, body):
        if url.path.startswith("/_test/"):
            try:
                return self.control(url.path, body)
            except HttpError as err:
                return json_reply(err.status, {"error": err.message})
        if url.path.startswith("/api/"):
            return self.gateway(url.path, url.query, body)
        return text_reply(404, "not found")

    # --- gateway API --------------------------------------------------------

    def gateway(self, path, query, body):
        st = self.state
        text = body.decode("utf-8", "replace")
        try:
            decoded = json.loads(text) if text else None
        except ValueError:
            decoded = None
        call = {"method": self.command, "path": path, "query": query,
                "params": dict(parse_qsl(query, keep_blank_values=True)),
                "headers": {k: v for k, v in self.headers.items()},
                "body": text, "json": decoded, "status": None, "time": time.time()}
        with st.cond:
            st.calls.append(call)
            switch = st.take_failure(path)
        reply, go_on = None, switch is None
        if switch is not None:
            mode = switch["mode"]
            if mode == "code":
                reply = envelope(switch["status"], switch["code"], switch["message"], switch["data"])
            elif mode == "html":
                reply = html_reply(switch["status"], switch.get("body"))
            elif mode == "hang":
                go_on = self.hold(switch["key"])
        if go_on:
            try:
                reply = self.answer(path, call)
            except HttpError as err:
                reply = envelope(err.status, err.code, err.message, None)
        with st.cond:
            # Filled in before the answer leaves, so a caller that got its answer
            # always finds its call complete in the log.
            call["status"] = reply[0] if reply else 0
        return reply

    def hold(self, key):
        """Holds the call until the switch named key is cleared (True) or the server stops."""
        st = self.state
        hold = {"key": key, "released": False}
        with st.cond:
            st.held.append(hold)
            try:
                while not hold["released"] and not st.stopping:
                    st.cond.wait(1.0)
            finally:
                st.held.remove(hold)
            return hold["released"]

    def answer(self, path, call):
        st = self.state
        method = ROUTES.get(path)
        if method is None:
            raise HttpError(404, "404", "no such api: %s" % path)
        if self.command != method:
            raise HttpError(405, "405", "method %s not allowed" % self.command)
        token = self.headers.get("AuthToken")
        with st.cond:
            sees = st.sees(token)
            auth_status = st.data["authStatus"]
        if sees is None:
            raise HttpError(auth_status, "401", "token无效")
        params = call["params"]
        if method == "POST":
            ctype = self.headers.get("Content-Type", "").lower()
            if not ctype.startswith("application/json"):
                raise HttpError(415, "415", "Content-Type 需为 application/json")
            if not isinstance(call["json"], dict):
                raise HttpError(400, "400", "请求体不是JSON对象")
        with st.cond:
            if path == HOSTS_LIST:
                return self.host_list(sees, params)
            if path == BATCHES:
                return self.batch_list(sees, params)
            if path == BATCH_HOSTS:
                return self.batch_hosts(sees, params)
            if path == RUN_SCRIPT:
                return self.run_script(token, sees, call["json"])
            return self.log_update(token, call["json"])

    def host_list(self, sees, params):
        hosts = self.state.visible_hosts(sees)
        search = params.get("search", "")
        if search:
            try:
                match = parse_search(search)
            except SearchError as err:
                raise HttpError(200, "400", "search参数错误: %s" % err)
            hosts = [h for h in hosts if match(h)]
        shown = [{k: v for k, v in h.items() if k not in HOST_INTERNAL} for h in hosts]
        return ok({"total": len(shown), "results": page_of(shown, params)})

    def batch_list(self, sees, params):
        batches = self.state.visible_batches(sees)
        sort_by = params.get("sortBy") or "id"
        if sort_by not in ("id", "name", "createdAt"):
            raise HttpError(200, "400", "sortBy不支持: %s" % sort_by)
        batches = sorted(batches, key=lambda b: (text_of(b[sort_by]) if sort_by != "id"
                                                 else b["id"]),
                         reverse=params.get("sortOrder", "").lower() == "desc")
        shown = [{k: v for k, v in b.items() if k != "hostIds"} for b in batches]
        return ok({"total": len(shown), "results": page_of(shown, params)})

    def batch_hosts(self, sees, params):
        try:
            batch_id = int(params.get("id", ""))
        except ValueError:
            raise HttpError(200, "400", "批次id错误: %s" % params.get("id", ""))
        batch = next((b for b in self.state.visible_batches(sees) if b["id"] == batch_id), None)
        visible = {h["id"]: h for h in self.state.visible_hosts(sees)}
        members = [visible[i] for i in (batch["hostIds"] if batch else []) if i in visible]
        shown = [{k: h[k] for k in BATCH_HOST_MEMBERS} for h in members]
        return ok({"total": len(shown), "results": shown})

    def run_script(self, token, sees, body):
        st = self.state
        host_ids = body.get("hostIds")
        if not isinstance(host_ids, list) or not all(is_int(i) for i in host_ids):
            raise HttpError(200, "400", "hostIds必须是主机id列表")
        visible = {h["id"]: h for h in st.visible_hosts(sees)}
        sub_logs, refused = [], []
        for host_id in host_ids:
            if host_id not in visible:
                refused.append(host_id)
                continue
            sub_log = str(st.next_sub_log)
            st.next_sub_log += 1
            st.sub_logs.add(sub_log)
            sub_logs.append({"hostId": host_id, "subLogId": sub_log})
        task_id = text_of(body.get("taskId"))
        st.scripts.append({"token": token, "body": body, "subLogs": sub_logs})
        st.cond.notify_all()
        callback = st.data["callback"]
        if callback is not None and sub_logs:
            op_type = text_of(body.get("type"))
            results = []
            for entry in sub_logs:
                host = visible[entry["hostId"]]
                results.append({
                    "AuthToken": token, "hostId": str(host["id"]), "type": op_type,
                    "taskId": task_id,
                    "stdout": script_stdout(callback, host["id"], op_type),
                    "uuid": text_of(host["uuid"]), "ip": text_of(host["ip"]),
                    "deptName": text_of(host["departmentName"]),
                    "departmentId": text_of(host["departmentId"]),
                    "operatingSystem": text_of(host["operatingSystem"]),
                    "architecture": text_of(host["architecture"]),
                    "osVersion": text_of(host["version"]),
                    "subLogId": entry["subLogId"]})
            callback = dict(callback)
            self.after = lambda: post_results(st, callback, results)
        return ok({"taskId": task_id, "subLogs": sub_logs, "refused": refused})

    def log_update(self, token, body):
        st = self.state
        known = text_of(body.get("subLogId")) in st.sub_logs
        st.log_updates.append({"token": token, "body": body, "known": known})
        st.cond.notify_all()
        return envelope(200, "0", "ok", {"detail": "日志已更新"})

    # --- test control -------------------------------------------------------

    def control(self, path, body):
        st = self.state
        if self.command == "GET":
            with st.cond:
                if path == "/_test/state":
                    data = st.data
                elif path == "/_test/calls":
                    data = st.calls
                elif path == "/_test/scripts":
                    data = st.scripts
                elif path == "/_test/log-updates":
                    data = st.log_updates
                elif path == "/_test/callbacks":
                    data = st.callbacks
                elif path == "/_test/failures":
                    data = st.failures
                else:
                    raise HttpError(404, "404", "no such control endpoint")
                return json_reply(200, data)
        if self.command != "POST":
            raise HttpError(405, "405", "method not allowed")
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            raise HttpError(400, "400", "body must be JSON")
        if not isinstance(req, dict):
            raise HttpError(400, "400", "body must be a JSON object")
        if path == "/_test/reset":
            with st.cond:
                st.data = empty_state()
                st.clear_failures()
                for records in (st.calls, st.scripts, st.log_updates, st.callbacks):
                    records.clear()
                st.sub_logs.clear()
            return json_reply(200, {"ok": True})
        if path == "/_test/state":
            data = normalise_state(req)
            with st.cond:
                st.data = data
            return json_reply(200, {"ok": True})
        if path == "/_test/callback":
            callback = normalise_callback(req)
            with st.cond:
                st.data["callback"] = callback
            return json_reply(200, {"ok": True})
        if path == "/_test/failure":
            key, switch = normalise_failure(req)
            with st.cond:
                st.failures[key] = switch
            return json_reply(200, {"ok": True})
        if path == "/_test/failure/clear":
            key = req.get("path")
            if key is not None and key != "*" and key not in ROUTES:
                raise HttpError(400, "400", "no such path: %s" % key)
            with st.cond:
                st.clear_failures(key)
            return json_reply(200, {"ok": True})
        raise HttpError(404, "404", "no such control endpoint")


def main(argv=None):
    parser = standin_http.argument_parser("in-memory stand-in for the platform API gateway")
    parser.add_argument("--preload", metavar="FILE",
                        help="JSON state to start with, shaped like GET /_test/state")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    state = State()
    if args.preload:
        with open(args.preload, encoding="utf-8") as f:
            try:
                state.data = normalise_state(json.load(f))
            except HttpError as err:
                parser.error("%s: %s" % (args.preload, err.message))

    def stopping():
        with state.cond:
            state.stopping = True
            state.cond.notify_all()

    return standin_http.serve(Handler, state, args, on_stop=stopping)


if __name__ == "__main__":
    sys.exit(main())
