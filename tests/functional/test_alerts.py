"""The alert list and the handling of alert occurrences, against the stand-in gateway and the real
PostgreSQL: the four ways of listing, searches by state, field and time range, paging, the
caller's visibility by exact host address, and the handle-state changes.

The listing tests share one service and one seeded table of a few hundred occurrences; the
expected answers come from a small model of the list's rules applied to the same rows."""

import contextlib
import json
import random
import re
from datetime import datetime, timedelta, timezone
from urllib.parse import urlencode

import pytest

from harness import API, FakeGateway, FakeNacos, psql
from test_prometheus import add_host, clean_tables

TOKEN_A = "tok-alerts-a-91c4e7d2"      # sees hosts 1, 2, 3 and 5
TOKEN_ONE = "tok-alerts-one-2b7d40aa"  # sees host 1 only
TOKEN_NONE = "tok-alerts-none-5e0f13"  # sees host 5 only, which carries no agent
TOKENS = (TOKEN_A, TOKEN_ONE, TOKEN_NONE)

HOSTS = [(1, "10.0.0.1"), (2, "10.0.0.2"), (3, "10.0.0.15"), (4, "10.0.0.4"), (5, "10.0.0.5")]
AGENTS = [(1, "10.0.0.1"), (2, "10.0.0.2"), (3, "10.0.0.15"), (4, "10.0.0.4")]  # hosts with the agent
GATEWAY_STATE = {
    "hosts": [{"id": i, "ip": ip, "agentStatus": "在线"} for i, ip in HOSTS],
    "tokens": {TOKEN_A: {"hosts": [1, 2, 3, 5]}, TOKEN_ONE: {"hosts": [1]}, TOKEN_NONE: {"hosts": [5]}},
}
# Addresses a caller may see: hosts the gateway shows the token that also carry the agent.
VISIBLE = {TOKEN_A: {"10.0.0.1", "10.0.0.2", "10.0.0.15"}, TOKEN_ONE: {"10.0.0.1"}, TOKEN_NONE: set()}

# API key and column of each member of an alert, in the order of the API's records.
FIELDS = [("id", "id"), ("alertName", "alert_name"), ("groupId", "group_id"), ("ip", "ip"),
          ("userName", "user_name"), ("departmentName", "department_name"), ("level", "alert_level"),
          ("summary", "summary"), ("metric", "metric"), ("description", "description"),
          ("alertTime", "alert_time"), ("alertEndTime", "alert_end_time"), ("confirmTime", "confirm_time"),
          ("completeTime", "complete_time"), ("handleState", "handle_state")]
ALERT_KEYS = [key for key, _ in FIELDS]
HANDLE_STATES = ("待确认", "已确认", "已完成")
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
SHANGHAI = timezone(timedelta(hours=8))


# --- seeding ------------------------------------------------------------------------------------

def sql_text(value):
    return "'" + str(value).replace("'", "''") + "'"


def insert_alerts(rows):
    """Inserts alert rows given with their API keys (id included) in one statement."""
    if not rows:
        return
    values = ",\n".join("(%d, %s)" % (r["id"], ", ".join(sql_text(r[key]) for key, _ in FIELDS[1:])) for r in rows)
    psql("INSERT INTO alerts (%s) VALUES %s; SELECT setval(pg_get_serial_sequence('alerts', 'id'), "
         "(SELECT max(id) FROM alerts))" % (", ".join(column for _, column in FIELDS), values))


def alert(id, name, ip, alert_time, end="", state="待确认", level="紧急", metric="cpu使用率", confirm="", complete=""):
    return {"id": id, "alertName": name, "groupId": "grp-%04d" % id, "ip": ip, "userName": "alice",
            "departmentName": "ops", "level": level, "summary": "summary %d" % id, "metric": metric,
            "description": "description %d" % id, "alertTime": alert_time, "alertEndTime": end,
            "confirmTime": confirm, "completeTime": complete, "handleState": state}


def table_fingerprint():
    return psql("SELECT (SELECT md5(coalesce(string_agg(a::text, '|' ORDER BY id), '')) FROM alerts a) || "
                "(SELECT md5(coalesce(string_agg(h::text, '|' ORDER BY id), '')) FROM monitor_host_lists h) || "
                "(SELECT count(*) FROM rules)")


class Seed:
    """Table contents that the tests of a module share; put back when another test changed them."""

    def __init__(self, hosts, alerts):
        self.hosts = hosts
        self.alerts = alerts
        self.fingerprint = None

    def ensure(self):
        if self.fingerprint is not None and table_fingerprint() == self.fingerprint:
            return self.alerts
        clean_tables()
        for host_id, ip in self.hosts:
            add_host(host_id, ip)
        insert_alerts(self.alerts)
        self.fingerprint = table_fingerprint()
        return self.alerts


def text_at(dt):
    return dt.strftime(TIME_FORMAT)


def epoch_ms(text):
    """Epoch milliseconds of a stored time text, which is Asia/Shanghai time."""
    return int(datetime.strptime(text, TIME_FORMAT).replace(tzinfo=SHANGHAI).timestamp() * 1000)


NAMES = ("high_cpu_usage", "cpu", "mem-high", "disk-full", "TCP-many", "axb-net")
LEVELS = ("紧急", "严重", "中等严重", "警告", "测试")
METRICS = ("cpu使用率", "内存使用率", "磁盘容量", "TCP连接数")
ADDRESSES = ("10.0.0.1",) * 4 + ("10.0.0.2",) * 3 + ("10.0.0.15",) * 2 + ("10.0.0.4", "10.0.0.5")


def listing_rows():
    """300 occurrences over five hosts and every state; ids do not follow alert times."""
    rnd = random.Random(20240301)
    base = datetime(2024, 3, 1)
    rows = []
    for i in range(1, 301):
        start = base + timedelta(minutes=rnd.randrange(0, 60 * 24 * 10))
        firing = rnd.random() < 0.3
        state = rnd.choice(HANDLE_STATES)
        end = "" if firing else text_at(start + timedelta(minutes=rnd.randrange(1, 600)))
        confirm = text_at(start + timedelta(minutes=5)) if state != "待确认" else ""
        complete = text_at(start + timedelta(minutes=9)) if state == "已完成" else ""
        rows.append(alert(i, rnd.choice(NAMES), rnd.choice(ADDRESSES), text_at(start), end, state,
                          rnd.choice(LEVELS), rnd.choice(METRICS), confirm, complete))
    return rows


LISTING = Seed(AGENTS, listing_rows())


# --- the list's rules, as a model -------------------------------------------------------------

def like(pattern, text):
    """The text contains the pattern, where % is any run of characters and _ any one character."""
    rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.search(rx, text, re.S) is not None


def in_state(row, state):
    if state == "活跃":
        return row["alertEndTime"] == ""
    if state == "待处理":
        return row["alertEndTime"] != "" and row["handleState"] in ("待确认", "已确认")
    if state == "已处理":
        return row["handleState"] == "已完成"
    return True


def decimal(text):
    return re.fullmatch(r"[+-]?\d+", text) is not None


def in_range(value, lo, hi):
    # An empty stored time lies before any bound.
    return value != "" and int(lo) <= epoch_ms(value) <= int(hi)


def search_model(rows, visible, p):
    """The visible rows that a search with the parameters p lists, newest first."""
    def keep(r):
        if r["ip"] not in visible or not in_state(r, p.get("state", "")):
            return False
        if p.get("alertName") and not like(p["alertName"], r["alertName"]):
            return False
        if p.get("ip") and not like(p["ip"], r["ip"]):
            return False
        if p.get("level") and r["level"] != p["level"]:
            return False
        if p.get("handleState") and r["handleState"] != p["handleState"]:
            return False
        for key, field in (("alertStart", "alertTime"), ("alertEnd", "alertEndTime")):
            lo, hi = p.get(key, (None, None))
            if not lo or not hi:
                continue
            if not (decimal(lo) and decimal(hi)):
                return True  # an unreadable bound drops this range and what follows it
            if not in_range(r[field], lo, hi):
                return False
        return True
    return sorted((r for r in rows if keep(r)), key=lambda r: -r["id"])


def query_of(p):
    """Query parameters of a search given as the model takes it."""
    out = {}
    for key, value in p.items():
        if key in ("alertStart", "alertEnd"):
            lo, hi = value
            out[key] = json.dumps({k: v for k, v in (("start", lo), ("end", hi)) if v is not None})
        else:
            out[key] = value
    return out


# --- service and requests -----------------------------------------------------------------------

def assert_no_token_leak(svc, tokens):
    for name, text in (("log", svc.log_text()), ("stdout", svc.stdout()), ("stderr", svc.stderr())):
        for token in tokens:
            assert token not in text, "a token in the service's %s" % name


@contextlib.contextmanager
def service_with_gateway(root, install_passwords, vorn_binary, gateway_state, tokens, config=None, env=None):
    """A Nacos, a stand-in gateway with the given state, and a running service (empty tables);
    env: variables of the service's environment (TZ, say)."""
    from conftest import ServiceFactory, local_config_for, remote_doc
    nacos = FakeNacos(root / "nacos").start()
    gateway = FakeGateway(root / "gateway").start()
    factory = None
    try:
        nacos.register_instance("vorn-gateway", "127.0.0.1", gateway.port)
        gateway.set_state(gateway_state)
        clean_tables()
        factory = ServiceFactory(root, nacos, vorn_binary, local_config_for(nacos, install_passwords), remote_doc())
        svc = factory(dict({"gateway": {"timeout": "2s"}}, **(config or {})), env=env)
        svc.gateway = gateway
        yield svc
        assert_no_token_leak(svc, tokens)
    finally:
        if factory is not None:
            factory.close()
            clean_tables()  # leave no seeded rows to later modules
        gateway.kill()
        nacos.kill()


@pytest.fixture(scope="module", params=["counted-rows", "kept-counts"])
def listing(request, tmp_path_factory, install_passwords, vorn_binary):
    """The service, counting the rows of each list or (psql_pool.alert_counts) reading the counts
    the database keeps: every answer must be the same."""
    config = {"psql_pool": {"alert_counts": True}} if request.param == "kept-counts" else None
    try:
        with service_with_gateway(tmp_path_factory.mktemp("alerts"), install_passwords, vorn_binary,
                                  GATEWAY_STATE, TOKENS, config) as svc:
            if config:
                assert psql("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'alert_counts_%'") == "3"
            yield svc
    finally:
        if config:  # the later modules find the schema a service sets up by default
            psql("DROP TRIGGER IF EXISTS alert_counts_change ON alerts; "
                 "DROP TRIGGER IF EXISTS alert_counts_update ON alerts; "
                 "DROP TRIGGER IF EXISTS alert_counts_truncate ON alerts; "
                 "DROP FUNCTION IF EXISTS alert_counts_track(); DROP FUNCTION IF EXISTS alert_counts_clear(); "
                 "DROP TABLE IF EXISTS alert_counts")


@pytest.fixture
def rows(listing):
    """The seeded occurrences, put back in the table when an earlier test changed it."""
    return LISTING.ensure()


def alert_list(svc, token=TOKEN_A, **params):
    r = svc.request("GET", API + "/alert/list?" + urlencode(params), headers={"authToken": token}, timeout=15)
    assert r.status == 200, r
    return r.json()


def same_list(actual, expected):
    """An empty list may come as [] or null; a non-empty one must be equal, order included."""
    return (actual or []) == expected if not expected else actual == expected


# --- listing ------------------------------------------------------------------------------------

def test_the_four_ways_of_listing(listing, rows):
    visible = search_model(rows, VISIBLE[TOKEN_A], {})
    waiting = search_model(rows, VISIBLE[TOKEN_A], {"state": "待处理"})
    total = len(visible)
    assert 40 < total < len(rows) and len(waiting) > 50, "the seed covers the cases"
    assert [r["id"] for r in visible] != [r["id"] for r in sorted(visible, key=lambda r: r["alertTime"],
                                                                   reverse=True)], "ids do not follow times"

    first = alert_list(listing)
    assert list(first) == ["code", "data", "ok", "page", "size", "total"]
    assert list(first["data"][0]) == ALERT_KEYS

    cases = [  # (what, query, data, page, size, total)
        ("first page by default", {}, visible[:10], 1, 10, total),
        ("filters count only with search=true", {"search": "yes", "state": "活跃", "alertName": "cpu"},
         visible[:10], 1, 10, total),
        ("a middle page", {"page": 3, "size": 7}, visible[14:21], 3, 7, total),
        ("page and size that are not positive", {"page": 0, "size": -5}, visible[:10], 1, 10, total),
        ("paged other than false", {"paged": "no", "page": 2, "size": 5}, visible[5:10], 2, 5, total),
        ("whole list", {"paged": "false"}, visible, 0, 0, total),
        ("whole list echoes the paging given", {"paged": "false", "page": 3, "size": 7}, visible, 3, 7, total),
        ("whole list ignores filters without search", {"paged": "false", "state": "已处理", "level": "紧急"},
         visible, 0, 0, total),
        ("searched page", {"search": "true", "state": "待处理", "page": 2, "size": 25}, waiting[25:50], 2, 25,
         len(waiting)),
        ("searched whole list", {"search": "true", "paged": "false", "state": "待处理"}, waiting, 0, 0, len(waiting)),
        ("last, partial page", {"page": (total + 9) // 10, "size": 10}, visible[10 * ((total - 1) // 10):],
         (total + 9) // 10, 10, total),
        ("offset equal to the total", {"page": 2, "size": total}, [], 2, total, total),
    ]
    for what, query, data, page, size, count in cases:
        body = alert_list(listing, **query)
        assert (body["code"], body["ok"]) == (200, True), (what, body)
        assert same_list(body["data"], data), what
        assert (body["page"], body["size"], body["total"]) == (page, size, count), what


def test_paging_errors(listing, rows):
    total = len(search_model(rows, VISIBLE[TOKEN_A], {}))
    for query in ({"page": 3, "size": total}, {"page": total // 10 + 2, "size": 10},
                  {"search": "true", "state": "活跃", "page": 100, "size": 10}):
        body = alert_list(listing, **query)
        assert (body["code"], body["msg"], body["data"]) == (400, "页码超出", None), (query, body)
    for query in ({"size": "abc"}, {"page": "1.5"}, {"paged": "false", "size": "x"}):
        body = alert_list(listing, **query)
        assert body["code"] == 400 and body["msg"], (query, body)


def test_searches(listing, rows):
    everything = search_model(rows, VISIBLE[TOKEN_A], {})
    # Bounds taken from visible rows, so that each bound is a row of its own.
    times = sorted({r["alertTime"] for r in everything})
    ends = sorted({r["alertEndTime"] for r in everything if r["alertEndTime"]})
    lo, hi = times[40], times[130]
    end_lo, end_hi = ends[20], ends[90]
    ms = lambda t: str(epoch_ms(t))  # noqa: E731
    cases = [  # (what, search parameters, how much of the visible rows it lists: none, some or all)
        ("firing", {"state": "活跃"}, "some"),
        ("waiting", {"state": "待处理"}, "some"),
        ("handled", {"state": "已处理"}, "some"),
        ("an unknown state lists all", {"state": "其他"}, "all"),
        ("no state lists all", {}, "all"),
        ("name contains", {"alertName": "cpu"}, "some"),
        ("name is case-sensitive", {"alertName": "CPU"}, "none"),
        ("underscore in a name matches any one character", {"alertName": "a_b"}, "some"),
        ("address contains", {"ip": "10.0.0.1"}, "some"),
        ("address of hosts the caller cannot see", {"ip": "0.0.4"}, "none"),
        ("level equals, not contains", {"level": "严重"}, "some"),
        ("handle state equals", {"handleState": "已确认"}, "some"),
        ("handle state within a state", {"state": "活跃", "handleState": "已完成"}, "some"),
        ("alert-time range, both ends included", {"alertStart": (ms(lo), ms(hi))}, "some"),
        ("alert-time range one millisecond inside", {"alertStart": (str(epoch_ms(lo) + 1), str(epoch_ms(hi) - 1))},
         "some"),
        ("alert-time range with only a start", {"alertStart": (ms(lo), None), "state": "待处理"}, "some"),
        ("alert-time range with only an end", {"alertStart": (None, ms(lo))}, "all"),
        ("end-time range over all states", {"alertEnd": (ms(end_lo), ms(end_hi))}, "some"),
        ("end-time range of handled ones", {"alertEnd": (ms(end_lo), ms(end_hi)), "state": "已处理"}, "some"),
        ("reversed range", {"alertStart": (ms(hi), ms(lo))}, "none"),
        ("everything at once", {"state": "待处理", "alertName": "u", "ip": "10.0.0.", "level": "紧急",
                                "handleState": "待确认", "alertStart": (ms(times[0]), ms(hi)),
                                "alertEnd": (ms(ends[0]), ms(ends[-1]))}, "some"),
        ("an unreadable bound drops its range and the ranges after it",
         {"state": "活跃", "alertName": "cpu", "alertStart": ("abc", ms(hi)), "alertEnd": ("1", "2")}, "some"),
    ]
    for what, params, share in cases:
        expected = search_model(rows, VISIBLE[TOKEN_A], params)
        found = "none" if not expected else "all" if len(expected) == len(everything) else "some"
        assert found == share, "the seed does not exercise: " + what
        body = alert_list(listing, search="true", paged="false", **query_of(params))
        assert body["code"] == 200, (what, body)
        assert same_list(body["data"], expected), what
        assert body["total"] == len(expected), what
    # Both bounds are rows of their own, so "both ends included" is tested.
    assert len(search_model(rows, VISIBLE[TOKEN_A], {"alertStart": (ms(lo), ms(hi))})) == \
        len(search_model(rows, VISIBLE[TOKEN_A], {"alertStart": (str(epoch_ms(lo) + 1), str(epoch_ms(hi) - 1))})) + 2


def test_visibility_is_by_exact_address(listing, rows):
    only_one = search_model(rows, {"10.0.0.1"}, {})
    assert only_one and any(r["ip"] == "10.0.0.15" for r in rows)
    for query in ({"paged": "false"}, {"paged": "false", "search": "true", "ip": "10.0.0.1"},
                  {"search": "true", "ip": "10.0.0.1", "size": 1000}):
        body = alert_list(listing, token=TOKEN_ONE, **query)
        assert body["data"] == only_one, query
        assert body["total"] == len(only_one), query
    # Hosts with the agent that the token cannot see, and visible hosts without the agent, are out.
    shown = {r["ip"] for r in alert_list(listing, paged="false")["data"]}
    assert shown == VISIBLE[TOKEN_A]

    for query in ({}, {"paged": "false"}, {"search": "true", "state": "活跃"}):
        body = alert_list(listing, token=TOKEN_NONE, **query)
        assert body["code"] == 200 and same_list(body["data"], []) and body["total"] == 0, (query, body)

    refused = alert_list(listing, token="tok-unknown")
    assert (refused["code"], refused["msg"]) == (400, "token无效")


@pytest.mark.parametrize("query", [
    {"search": "true", "alertStart": '{"start":1709251200000,"end":"1709337600000"}'},
    {"search": "true", "paged": "false", "alertEnd": '{"start":"1709251200000","end":1709337600000}'},
    {"search": "true", "alertStart": "not json"},
    {"alertStart": '{"start":17092512}'},  # decoded before the path is chosen
], ids=["start-number", "end-number", "not-json", "plain-list"])
def test_time_ranges_must_be_json_texts(listing, rows, query):
    body = alert_list(listing, **query)
    assert body["code"] == 400 and body["msg"], body


def test_an_unreadable_time_fails_the_waiting_search(listing, rows):
    body = alert_list(listing, search="true", paged="false", state="待处理",
                      alertStart=json.dumps({"start": "abc", "end": "1709337600000"}))
    assert body["code"] == 400 and body["msg"], body


@pytest.mark.parametrize("token", TOKENS, ids=["sees-three", "sees-one", "sees-none"])
def test_an_unreadable_time_is_judged_alike_whoever_asks(listing, rows, token):
    bad = json.dumps({"start": "abc", "end": "1709337600000"})
    for paged in ("false", "true"):
        body = alert_list(listing, token=token, search="true", paged=paged, state="待处理", alertStart=bad)
        assert (body["code"], body["msg"], body["data"]) == (400, 'strconv.ParseInt: parsing "abc": invalid syntax',
                                                             None), (paged, body)
    # The other searches leave the range out, and say so in the log.
    logged = listing.count_msgs("^时间戳转换失败：.*abc", level="error")
    body = alert_list(listing, token=token, search="true", paged="false", state="活跃", alertStart=bad)
    assert body["code"] == 200 and body["total"] == len(search_model(rows, VISIBLE[token], {"state": "活跃"}))
    listing.wait_msg("^时间戳转换失败：.*abc", level="error", count=logged + 1)


# --- handle states --------------------------------------------------------------------------------

def stored(alert_id):
    line = psql("SELECT handle_state || '|' || confirm_time || '|' || complete_time FROM alerts WHERE id = %d"
                % alert_id)
    return tuple(line.split("|"))


def all_stored():
    return psql("SELECT string_agg(a::text, E'\\n' ORDER BY id) FROM alerts a")


def is_now(text):
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", text), text
    return abs((datetime.strptime(text, TIME_FORMAT) - datetime.now()).total_seconds()) < 10


OLD = "2024-01-01 00:00:00"


@pytest.fixture
def handled(listing):
    """Four occurrences: firing and new, ended and new, ended and completed, ended and confirmed."""
    clean_tables()
    insert_alerts([
        alert(1, "cpu", "10.0.0.1", "2024-03-01 10:00:00"),
        alert(2, "mem", "10.0.0.2", "2024-03-01 11:00:00", end="2024-03-01 11:30:00"),
        alert(3, "disk", "10.0.0.1", "2024-03-01 12:00:00", end="2024-03-01 12:30:00", state="已完成",
              confirm=OLD, complete=OLD),
        alert(4, "tcp", "10.0.0.15", "2024-03-01 13:00:00", end="2024-03-01 13:30:00", state="已确认", confirm=OLD),
    ])
    return listing


def update_state(svc, body, **kw):
    return svc.request("POST", API + "/alert/updateState", body=body, **kw)


def test_confirming_and_completing_stamp_the_time(handled):
    ok = {"code": 200, "data": None, "msg": "已更新处理状态"}
    untouched = "SELECT string_agg(a::text, E'\\n' ORDER BY id) FROM (SELECT id, alert_name, group_id, ip, " \
                "user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time " \
                "FROM alerts) a"
    before = psql(untouched)
    # A missing id is skipped; the others are changed.
    assert update_state(handled, {"ids": [1, 999], "state": "已确认"}).json() == ok
    state, confirm, complete = stored(1)
    assert (state, complete) == ("已确认", "") and is_now(confirm)

    # Confirming again replaces the confirm time.
    assert update_state(handled, {"ids": [4], "state": "已确认"}).json() == ok
    state, confirm, complete = stored(4)
    assert state == "已确认" and is_now(confirm) and complete == ""

    # Completing stamps only the complete time, whatever the state before.
    assert update_state(handled, {"ids": [2], "state": "已完成"}).json() == ok
    state, confirm, complete = stored(2)
    assert (state, confirm) == ("已完成", "") and is_now(complete)

    # Back from completed to confirmed: the complete time stays.
    assert update_state(handled, {"ids": [3], "state": "已确认"}).json() == ok
    state, confirm, complete = stored(3)
    assert state == "已确认" and is_now(confirm) and complete == OLD

    # Everything else in the rows is left alone.
    assert psql(untouched) == before


@pytest.mark.parametrize("body", [
    {"ids": [1, 2, 3, 4], "state": "待确认"},
    {"ids": [1, 2, 3, 4], "state": ""},
    {"ids": [1, 2, 3, 4], "state": "已确认 "},
    {"ids": [1, 2, 3, 4], "state": "完成"},
    {"ids": [1, 2, 3, 4]},
    {"ids": [], "state": "已完成"},
    {"state": "已完成"},
], ids=["to-confirm", "empty", "trailing-blank", "other", "no-state", "empty-ids", "no-ids"])
def test_other_states_and_no_ids_change_nothing(handled, body):
    before = all_stored()
    assert update_state(handled, body).json() == {"code": 200, "data": None, "msg": "已更新处理状态"}
    assert all_stored() == before


@pytest.mark.parametrize("body", [
    "not json",
    '{"ids": ["1"], "state": "已确认"}',
    '{"ids": 1, "state": "已确认"}',
    '{"ids": [1], "state": 5}',
    '{"ids": [1.5], "state": "已确认"}',
], ids=["text", "id-as-text", "ids-not-a-list", "state-as-number", "fractional-id"])
def test_malformed_body_gets_400_with_the_failure_envelope(handled, body):
    before = all_stored()
    r = update_state(handled, body, headers={"Content-Type": "application/json"})
    assert r.status == 400, r
    answer = r.json()
    assert answer["code"] == 400 and answer["data"] is None and answer["msg"], answer
    assert all_stored() == before


# --- counts per handle state ----------------------------------------------------------------------

def state_counts(svc, token=TOKEN_A):
    r = svc.request("GET", API + "/alert/states", headers={"authToken": token}, timeout=15)
    assert r.status == 200, r
    return r.json()


def counted_model(rows, visible):
    return {state: sum(1 for r in rows if r["ip"] in visible and r["handleState"] == state)
            for state in HANDLE_STATES}


@pytest.mark.parametrize("token", TOKENS, ids=["sees-three", "sees-one", "sees-none"])
def test_handle_states_are_counted_over_the_callers_hosts(listing, rows, token):
    body = state_counts(listing, token)
    assert (body["code"], body["msg"]) == (200, "获取到各处理状态告警数量"), body
    assert list(body["data"]) == list(HANDLE_STATES), "every state, in this order"
    assert body["data"] == counted_model(rows, VISIBLE[token])
    if token != TOKEN_NONE:
        assert all(body["data"].values()), "the seed has every state on these hosts"


def test_the_two_callers_see_different_counts_and_other_states_are_left_out(listing, rows):
    wide, narrow = state_counts(listing, TOKEN_A)["data"], state_counts(listing, TOKEN_ONE)["data"]
    assert wide != narrow and all(wide[s] >= narrow[s] for s in HANDLE_STATES)
    # A state none of the service's writers stores, and a row without one, on a visible host.
    insert_alerts([alert(1001, "odd", "10.0.0.1", "2024-03-01 10:00:00", state="处理中")])
    psql("INSERT INTO alerts (alert_name, group_id, ip, alert_time, alert_end_time) "
         "VALUES ('bare', 'g-bare', '10.0.0.1', '2024-03-01 10:00:00', '')")
    assert state_counts(listing, TOKEN_ONE)["data"] == narrow
    insert_alerts([alert(1005, "new", "10.0.0.1", "2024-03-01 10:00:00")])
    assert state_counts(listing, TOKEN_ONE)["data"] == dict(narrow, **{"待确认": narrow["待确认"] + 1})


def test_handle_state_changes_move_the_counts(handled):
    for host_id, ip in AGENTS:
        add_host(host_id, ip)
    assert state_counts(handled)["data"] == {"待确认": 2, "已确认": 1, "已完成": 1}
    assert state_counts(handled, TOKEN_ONE)["data"] == {"待确认": 1, "已确认": 0, "已完成": 1}
    update_state(handled, {"ids": [2], "state": "已确认"})
    assert state_counts(handled)["data"] == {"待确认": 1, "已确认": 2, "已完成": 1}


@pytest.mark.parametrize("mode", ["code", "html", "close"])
def test_a_gateway_failure_answers_as_the_list_does(listing, rows, mode):
    listing.gateway.set_failure("*", mode, code="500", message="网关维护中")
    try:
        body = state_counts(listing)
        listed = alert_list(listing)
    finally:
        listing.gateway.clear_failure()
    assert body["code"] == 400 and body["data"] is None and body["msg"], body
    assert (body["code"], body["msg"], body["data"]) == (listed["code"], listed["msg"], listed["data"])
    if mode == "code":
        assert body["msg"] == "网关维护中"
    refused = state_counts(listing, token="tok-unknown")
    assert (refused["code"], refused["msg"], refused["data"]) == (400, "token无效", None)
    assert state_counts(listing)["data"] == counted_model(rows, VISIBLE[TOKEN_A]), "back once the gateway answers"
