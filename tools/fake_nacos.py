#!/usr/bin/python3
"""A small in-memory Nacos server for local runs and functional tests.

It speaks the parts of the Nacos Open API v1 that vorn-plugin-monitor uses:
login, the configuration API with its long-poll listener, and the naming API
for instances and services.  Everything lives in memory; a restart starts
empty.  Tokens are signed (not stored), so a token issued before a restart
stays valid afterwards, as with a real server that keeps its secret key.

Besides the Open API it offers a few control endpoints for tests under
/_test (no authentication):

  GET  /_test/configs            {"dataId@@group[@@tenant]": {content, type, md5}}
  GET  /_test/instances          list of every registered instance, all fields
  POST /_test/config             {dataId, group, content, type[, tenant]} publish
                                 as an operator would (content null deletes)
  POST /_test/instance/healthy   {serviceName, ip, port, healthy[, groupName]}
  GET  /_test/log                [{method, path, params, status}] of /nacos calls,
                                 with accessToken and password values as "***"
  GET  /_test/tokens             every access token issued so far
  GET  /_test/listeners          long polls being held: [{keys, since}]
  POST /_test/reset              forget configs, instances, log and tokens
  POST /_test/refuse             {method, path, status, message}: Open API calls of that
                                 method and path (below /nacos) fail with that status;
                                 {} clears every refusal

Usage: fake_nacos.py --port PORT [--host 127.0.0.1] [--user U --password P]
                     [--token-ttl SECONDS] [--token-secret TEXT] [--preload FILE]

--port 0 picks a free port; the line printed once listening names it.
"""

import base64
import hashlib
import hmac
import json
import re
import secrets
import sys
import threading
import time
from urllib.parse import parse_qsl, quote

import standin_http
from standin_http import HttpError, json_reply, text_reply

CONTEXT = "/nacos"
DEFAULT_GROUP = "DEFAULT_GROUP"
DEFAULT_CLUSTER = "DEFAULT"
DEFAULT_NAMESPACE = "public"
LONG_POLL_DEFAULT_MS = 30000
REDACTED_PARAMS = ("accessToken", "password")
VALID_NAME = re.compile(r"^[A-Za-z0-9_\-.:]+$")


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_bool(value, default):
    if value is None or value == "":
        return default
    low = value.strip().lower()
    if low == "true":
        return True
    if low == "false":
        return False
    raise HttpError(400, "invalid boolean: %s" % value)


def normalise_tenant(tenant):
    tenant = (tenant or "").strip()
    return "" if tenant == DEFAULT_NAMESPACE else tenant


class State:
    """All server data, guarded by one condition variable."""

    def __init__(self, user, password, token_ttl, token_secret):
        self.user = user
        self.password = password
        self.token_ttl = token_ttl
        self.secret = token_secret.encode("utf-8")
        self.cond = threading.Condition()
        self.configs = {}    # (tenant, group, dataId) -> {content, type, md5, lastModified}
        self.instances = {}  # (namespace, group, service, cluster, ip, port) -> instance dict
        self.log = []
        self.tokens = []
        self.listeners = {}  # id -> held long-poll {keys, since}
        self.refusals = {}   # (method, path) -> (status, message)

    # --- tokens ---------------------------------------------------------

    def issue_token(self):
        payload = json.dumps({"sub": self.user, "exp": time.time() + self.token_ttl,
                              "n": secrets.token_hex(8)}).encode("utf-8")
        body = base64.urlsafe_b64encode(payload).decode("ascii").rstrip("=")
        sig = hmac.new(self.secret, body.encode("ascii"), hashlib.sha256).hexdigest()
        token = body + "." + sig
        with self.cond:
            self.tokens.append(token)
        return token

    def check_token(self, token):
        """Returns None when the token is good, else the refusal text."""
        if not token or "." not in token:
            return "token invalid!"
        body, sig = token.rsplit(".", 1)
        want = hmac.new(self.secret, body.encode("ascii", "replace"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, sig):
            return "token invalid!"
        try:
            payload = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
        except ValueError:
            return "token invalid!"
        if payload.get("sub") != self.user:
            return "token invalid!"
        if payload.get("exp", 0) <= time.time():
            return "token expired!"
        return None

    # --- configs --------------------------------------------------------

    def put_config(self, data_id, group, content, ctype, tenant=""):
        with self.cond:
            self.configs[(normalise_tenant(tenant), group, data_id)] = {
                "content": content,
                "type": ctype,
                "md5": md5_hex(content),
                "lastModified": int(time.time() * 1000),
            }
            self.cond.notify_all()

    def delete_config(self, data_id, group, tenant=""):
        with self.cond:
            self.configs.pop((normalise_tenant(tenant), group, data_id), None)
            self.cond.notify_all()

    def current_md5(self, data_id, group, tenant):
        entry = self.configs.get((normalise_tenant(tenant), group, data_id))
        return entry["md5"] if entry else ""

    def changed(self, probes):
        return [p for p in probes if self.current_md5(p[0], p[1], p[3]) != p[2]]


def parse_probes(text):
    """Splits Listening-Configs into (dataId, group, md5, tenant, has_tenant)."""
    probes = []
    for line in text.split("\x01"):
        if not line:
            continue
        words = line.split("\x02")
        if len(words) == 3:
            probes.append((words[0], words[1], words[2], "", False))
        elif len(words) == 4:
            probes.append((words[0], words[1], words[2], words[3], True))
        else:
            raise HttpError(400, "invalid probeModify")
    if not probes:
        raise HttpError(400, "invalid probeModify")
    return probes


def parse_metadata(text):
    if text is None or text.strip() == "":
        return {}
    text = text.strip()
    if text.startswith("{"):
        try:
            data = json.loads(text)
        except ValueError:
            raise HttpError(400, "instance metadata should be json or k=v,...")
        if not isinstance(data, dict):
            raise HttpError(400, "instance metadata should be json or k=v,...")
        return {str(k): v if isinstance(v, str) else json.dumps(v) for k, v in data.items()}
    meta = {}
    for pair in text.split(","):
        if "=" not in pair:
            raise HttpError(400, "instance metadata should be json or k=v,...")
        key, value = pair.split("=", 1)
        meta[key.strip()] = value.strip()
    return meta


def split_service(params):
    service = params.get("serviceName", "").strip()
    if not service:
        raise HttpError(400, "Param 'serviceName' is required.")
    group = params.get("groupName", "").strip() or DEFAULT_GROUP
    if "@@" in service:
        group, service = service.split("@@", 1)
    return group, service


class Handler(standin_http.Handler):
    name = "fake-nacos"
    server_version = "fake-nacos/1.0"

    def route(self, url, body):
        path = url.path
        params = {}
        ctype = self.headers.get("Content-Type", "").lower()
        if body and ctype.startswith("application/x-www-form-urlencoded"):
            for key, value in parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True):
                params[key] = value
        # Query parameters win over body parameters of the same name.
        for key, value in parse_qsl(url.query, keep_blank_values=True):
            params[key] = value
        try:
            if path.startswith("/_test/"):
                return self.control(path, body)
            if path == CONTEXT or path.startswith(CONTEXT + "/"):
                try:
                    reply = self.nacos(path[len(CONTEXT):], params)
                except HttpError as err:
                    reply = text_reply(err.status, err.body)
                # Recorded before the answer leaves, so a caller that got its
                # answer always finds its call in the log.
                self.record(path, params, reply[0])
                return reply
            return text_reply(404, "not found")
        except HttpError as err:
            return text_reply(err.status, err.body)

    def record(self, path, params, status):
        shown = {k: ("***" if k in REDACTED_PARAMS else v) for k, v in params.items()}
        with self.state.cond:
            self.state.log.append({"method": self.command, "path": path,
                                   "params": shown, "status": status,
                                   "time": time.time()})

    # --- Open API -------------------------------------------------------

    def nacos(self, sub, params):
        st = self.state
        if sub in ("/v1/auth/login", "/v1/auth/users/login"):
            return self.login(params)
        if st.user is not None:
            token = (params.get("accessToken") or self.headers.get("accessToken")
                     or self.bearer())
            refusal = st.check_token(token)
            if refusal:
                raise HttpError(403, refusal)
        with st.cond:
            refused = st.refusals.get((self.command, sub.rstrip("/")))
        if refused:
            raise HttpError(*refused)
        routes = {
            "/v1/cs/configs": {"GET": self.config_get, "POST": self.config_publish,
                               "DELETE": self.config_delete},
            "/v1/cs/configs/listener": {"POST": self.config_listen},
            "/v1/ns/instance": {"POST": self.instance_register, "PUT": self.instance_register,
                                "DELETE": self.instance_deregister},
            "/v1/ns/instance/beat": {"PUT": self.instance_beat},
            "/v1/ns/instance/list": {"GET": self.instance_list},
            "/v1/ns/service/list": {"GET": self.service_list},
        }
        methods = routes.get(sub.rstrip("/"))
        if methods is None:
            raise HttpError(404, "no such api: %s" % sub)
        handler = methods.get(self.command)
        if handler is None:
            raise HttpError(405, "method %s not allowed" % self.command)
        return handler(params)

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[7:].strip() if auth.startswith("Bearer ") else None

    def login(self, params):
        st = self.state
        if self.command != "POST":
            raise HttpError(405, "method not allowed")
        if st.user is not None and (params.get("username") != st.user
                                    or params.get("password") != st.password):
            raise HttpError(403, "unknown user!")
        return json_reply(200, {"accessToken": st.issue_token(), "tokenTtl": st.token_ttl,
                                "globalAdmin": True, "username": params.get("username", "")})

    def config_key(self, params):
        data_id = params.get("dataId", "").strip()
        group = params.get("group", "").strip()
        if not data_id or not VALID_NAME.match(data_id):
            raise HttpError(400, "invalid dataId : %s" % data_id)
        if not group or not VALID_NAME.match(group):
            raise HttpError(400, "invalid group : %s" % group)
        return data_id, group, normalise_tenant(params.get("tenant"))

    def config_get(self, params):
        data_id, group, tenant = self.config_key(params)
        with self.state.cond:
            entry = self.state.configs.get((tenant, group, data_id))
            entry = dict(entry) if entry else None
        if entry is None:
            return text_reply(404, "config data not exist")
        return text_reply(200, entry["content"],
                          {"Config-Type": entry["type"], "Content-MD5": entry["md5"]})

    def config_publish(self, params):
        data_id, group, tenant = self.config_key(params)
        content = params.get("content", "")
        if content.strip() == "":
            raise HttpError(400, "content is blank")
        self.state.put_config(data_id, group, content, params.get("type") or "text", tenant)
        return text_reply(200, "true")

    def config_delete(self, params):
        data_id, group, tenant = self.config_key(params)
        self.state.delete_config(data_id, group, tenant)
        return text_reply(200, "true")

    def config_listen(self, params):
        text = params.get("Listening-Configs")
        if text is None:
            raise HttpError(400, "invalid probeModify")
        probes = parse_probes(text)
        try:
            timeout_ms = int(self.headers.get("Long-Pulling-Timeout") or LONG_POLL_DEFAULT_MS)
        except ValueError:
            raise HttpError(400, "invalid Long-Pulling-Timeout")
        no_hangup = self.headers.get("Long-Pulling-Timeout-No-Hangup", "").lower() == "true"
        deadline = time.monotonic() + max(timeout_ms, 0) / 1000.0
        st = self.state
        held = object()
        with st.cond:
            try:
                while True:
                    changed = st.changed(probes)
                    remaining = deadline - time.monotonic()
                    if changed or no_hangup or remaining <= 0:
                        break
                    st.listeners[id(held)] = {
                        "keys": ["%s@@%s" % (p[0], p[1]) + ("@@" + p[3] if p[3] else "")
                                 for p in probes],
                        "since": time.time()}
                    st.cond.wait(remaining)
            finally:
                st.listeners.pop(id(held), None)
        text = "".join(
            "%s\x02%s%s\x01" % (p[0], p[1], ("\x02" + p[3]) if p[4] else "") for p in changed)
        return text_reply(200, quote(text, safe=""))

    def instance_from(self, params):
        ip = params.get("ip", "").strip()
        if not ip:
            raise HttpError(400, "Param 'ip' is required.")
        try:
            port = int(params.get("port", ""))
        except ValueError:
            raise HttpError(400, "Param 'port' is required and must be a number.")
        if not 0 < port < 65536:
            raise HttpError(400, "illegal port %d" % port)
        group, service = split_service(params)
        cluster = params.get("clusterName", "").strip() or DEFAULT_CLUSTER
        namespace = params.get("namespaceId", "").strip() or DEFAULT_NAMESPACE
        return namespace, group, service, cluster, ip, port

    def instance_register(self, params):
        namespace, group, service, cluster, ip, port = key = self.instance_from(params)
        try:
            weight = float(params.get("weight") or 1.0)
        except ValueError:
            raise HttpError(400, "invalid weight")
        if not 0 <= weight <= 10000:
            raise HttpError(400, "instance format invalid: weight out of range")
        instance = {
            "instanceId": "%s#%d#%s#%s@@%s" % (ip, port, cluster, group, service),
            "ip": ip,
            "port": port,
            "weight": weight,
            "healthy": parse_bool(params.get("healthy"), True),
            "enabled": parse_bool(params.get("enabled"), True),
            "ephemeral": parse_bool(params.get("ephemeral"), True),
            "clusterName": cluster,
            "serviceName": "%s@@%s" % (group, service),
            "metadata": parse_metadata(params.get("metadata")),
            "namespaceId": namespace,
            "groupName": group,
            "service": service,
            "registeredAt": time.time(),
        }
        with self.state.cond:
            self.state.instances[key] = instance
            self.state.cond.notify_all()
        return text_reply(200, "ok")

    def instance_deregister(self, params):
        key = self.instance_from(params)
        ephemeral = parse_bool(params.get("ephemeral"), True)
        with self.state.cond:
            current = self.state.instances.get(key)
            # Like the real server, an ephemeral removal does not touch a
            # persistent instance and the other way round.
            if current is not None and current["ephemeral"] == ephemeral:
                del self.state.instances[key]
                self.state.cond.notify_all()
        return text_reply(200, "ok")

    def instance_beat(self, params):
        return json_reply(200, {"clientBeatInterval": 5000, "code": 10200,
                                "lightBeatEnabled": True})

    def instance_list(self, params):
        group, service = split_service(params)
        namespace = params.get("namespaceId", "").strip() or DEFAULT_NAMESPACE
        clusters = [c.strip() for c in params.get("clusters", "").split(",") if c.strip()]
        healthy_only = parse_bool(params.get("healthyOnly"), False)
        with self.state.cond:
            hosts = [dict(i) for k, i in sorted(self.state.instances.items())
                     if k[0] == namespace and k[1] == group and k[2] == service]
        hosts = [h for h in hosts if h["enabled"]
                 and (not clusters or h["clusterName"] in clusters)
                 and (h["healthy"] or not healthy_only)]
        for h in hosts:
            for internal in ("namespaceId", "groupName", "service", "registeredAt"):
                h.pop(internal)
            h.update({"instanceHeartBeatInterval": 5000, "instanceHeartBeatTimeOut": 15000,
                      "ipDeleteTimeout": 30000, "instanceIdGenerator": "simple"})
        return json_reply(200, {
            "name": "%s@@%s" % (group, service),
            "groupName": group,
            "clusters": ",".join(clusters),
            "cacheMillis": 10000,
            "hosts": hosts,
            "lastRefTime": int(time.time() * 1000),
            "checksum": "",
            "allIPs": False,
            "reachProtectionThreshold": False,
            "valid": True,
        })

    def service_list(self, params):
        try:
            page_no = int(params.get("pageNo") or 1)
            page_size = int(params.get("pageSize") or 10)
        except ValueError:
            raise HttpError(400, "invalid pageNo or pageSize")
        page_no = max(page_no, 1)
        page_size = max(page_size, 0)
        group = params.get("groupName", "").strip() or DEFAULT_GROUP
        namespace = params.get("namespaceId", "").strip() or DEFAULT_NAMESPACE
        with self.state.cond:
            names = sorted({k[2] for k in self.state.instances
                            if k[0] == namespace and k[1] == group})
        start = (page_no - 1) * page_size
        return json_reply(200, {"count": len(names), "doms": names[start:start + page_size]})

    # --- test control ---------------------------------------------------

    def control(self, path, body):
        st = self.state
        if path == "/_test/reset":
            with st.cond:
                st.configs.clear()
                st.instances.clear()
                st.log.clear()
                st.tokens.clear()
                st.cond.notify_all()
            return json_reply(200, {"ok": True})
        if self.command == "GET":
            with st.cond:
                if path == "/_test/configs":
                    data = {("%s@@%s" % (k[2], k[1]) + ("@@" + k[0] if k[0] else "")):
                            {"content": v["content"], "type": v["type"], "md5": v["md5"]}
                            for k, v in sorted(st.configs.items())}
                elif path == "/_test/instances":
                    data = [dict(i) for _, i in sorted(st.instances.items())]
                elif path == "/_test/log":
                    data = [dict(e) for e in st.log]
                elif path == "/_test/tokens":
                    data = list(st.tokens)
                elif path == "/_test/listeners":
                    data = list(st.listeners.values())
                else:
                    raise HttpError(404, "no such control endpoint")
            return json_reply(200, data)
        if self.command != "POST":
            raise HttpError(405, "method not allowed")
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            raise HttpError(400, "body must be JSON")
        if path == "/_test/config":
            data_id = req.get("dataId")
            if not data_id:
                raise HttpError(400, "dataId is required")
            group = req.get("group") or DEFAULT_GROUP
            if req.get("content") is None:
                st.delete_config(data_id, group, req.get("tenant", ""))
            else:
                st.put_config(data_id, group, req["content"], req.get("type") or "text",
                              req.get("tenant", ""))
            return json_reply(200, {"ok": True})
        if path == "/_test/refuse":
            with st.cond:
                if not req:
                    st.refusals.clear()
                else:
                    st.refusals[(req.get("method", "POST"), req.get("path", ""))] = (
                        int(req.get("status", 500)), req.get("message", "refused"))
            return json_reply(200, {"ok": True})
        if path == "/_test/instance/healthy":
            matched = 0
            with st.cond:
                for key, inst in st.instances.items():
                    if (key[2] == req.get("serviceName") and key[4] == req.get("ip")
                            and key[5] == int(req.get("port", -1))
                            and key[1] == (req.get("groupName") or DEFAULT_GROUP)):
                        inst["healthy"] = bool(req.get("healthy"))
                        matched += 1
                st.cond.notify_all()
            if not matched:
                raise HttpError(404, "no such instance")
            return json_reply(200, {"ok": True, "matched": matched})
        raise HttpError(404, "no such control endpoint")


def main(argv=None):
    parser = standin_http.argument_parser("in-memory Nacos Open API v1 stand-in")
    parser.add_argument("--user", help="enables authentication with this user")
    parser.add_argument("--password", default="")
    parser.add_argument("--token-ttl", type=int, default=18000, help="seconds")
    parser.add_argument("--token-secret", default="fake-nacos-token-secret")
    parser.add_argument("--preload", metavar="FILE",
                        help="JSON of configs to start with, shaped like GET /_test/configs")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)

    state = State(args.user, args.password, args.token_ttl, args.token_secret)
    if args.preload:
        with open(args.preload, encoding="utf-8") as f:
            for key, entry in json.load(f).items():
                parts = key.split("@@")
                state.put_config(parts[0], parts[1], entry["content"], entry.get("type") or "text",
                                 parts[2] if len(parts) > 2 else "")
    return standin_http.serve(Handler, state, args)


if __name__ == "__main__":
    sys.exit(main())
