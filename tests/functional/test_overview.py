"""The dashboard routes against the stand-in gateway and the real PostgreSQL, for callers who see
all, some, few and none of the hosts; the hosts-up figures against a real Prometheus and node
exporter, a stopped Prometheus and one that never answers.

The figures are checked against a small model of the dashboard's rules applied to the seeded rows."""

import calendar
import random
import threading
import time
from collections import Counter, defaultdict
from datetime import datetime, timedelta
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest

from harness import API, QuietHandler, serve_http, stop_http, wait_for
from test_alerts import (HANDLE_STATES, Seed, alert, assert_no_token_leak, epoch_ms, in_state, insert_alerts,
                         service_with_gateway, text_at)
from test_prometheus import add_host, clean_tables, node_exporter, stack  # noqa: F401  (fixtures)

TOKEN_ALL = "tok-ov-all-8d1f0c3a"    # sees every host
TOKEN_SOME = "tok-ov-some-4a9e27b1"  # sees hosts 1 and 3
TOKEN_FEW = "tok-ov-few-c07b5e92"    # sees host 3 only, which has few alerts
TOKEN_NONE = "tok-ov-none-61f3d8"    # sees host 5 only, which carries no agent
TOKENS = (TOKEN_ALL, TOKEN_SOME, TOKEN_FEW, TOKEN_NONE)

HOSTS = [(1, "10.0.0.1"), (2, "10.0.0.2"), (3, "10.0.0.15"), (4, "10.0.0.4"), (5, "10.0.0.5")]
AGENTS = [(1, "10.0.0.1"), (2, "10.0.0.2"), (3, "10.0.0.15"), (4, "10.0.0.4")]
GATEWAY_STATE = {
    "hosts": [{"id": i, "ip": ip} for i, ip in HOSTS],
    "tokens": {TOKEN_ALL: {"hosts": "*"}, TOKEN_SOME: {"hosts": [1, 3]}, TOKEN_FEW: {"hosts": [3]},
               TOKEN_NONE: {"hosts": [5]}},
}
VISIBLE = {TOKEN_ALL: {"10.0.0.1", "10.0.0.2", "10.0.0.15", "10.0.0.4"}, TOKEN_SOME: {"10.0.0.1", "10.0.0.15"},
           TOKEN_FEW: {"10.0.0.15"}, TOKEN_NONE: set()}
STANDARD_LEVELS = ("紧急", "严重", "中等严重", "警告")
OTHER = "其他"
METRICS = ("cpu使用率", "内存使用率", "TCP连接数", "服务器宕机")


def months_around(now):
    """This month, the month before, and this month a year ago, as (year, month)."""
    previous = (now.year, now.month - 1) if now.month > 1 else (now.year - 1, 12)
    return (now.year, now.month), previous, (now.year - 1, now.month)


def overview_rows(now):
    """Alerts on days 1 to 3 of this month, in the month before and a year ago, on every host."""
    this, previous, year_ago = months_around(now)
    rnd = random.Random(5401)
    addresses = ("10.0.0.1",) * 5 + ("10.0.0.2",) * 4 + ("10.0.0.4",) * 2 + ("10.0.0.5",) * 2 + ("10.0.0.15",)
    levels = STANDARD_LEVELS + ("测试", "P1", "")
    rows = []
    for i in range(1, 221):
        year, month = rnd.choice([this] * 6 + [previous, year_ago])
        day = rnd.randint(1, 3) if (year, month) == this else rnd.randint(1, 28)
        start = datetime(year, month, day, rnd.randrange(24), rnd.randrange(60), rnd.randrange(60))
        firing = rnd.random() < 0.35
        state = rnd.choice(HANDLE_STATES)
        end = "" if firing else text_at(start + timedelta(minutes=rnd.randrange(1, 300)))
        rows.append(alert(i, "rule-%d" % (i % 7), rnd.choice(addresses), text_at(start), end, state,
                          rnd.choice(levels), rnd.choice(METRICS),
                          text_at(start) if state != "待确认" else "", text_at(start) if state == "已完成" else ""))
    return rows


SEED = Seed(AGENTS, overview_rows(datetime.now()))


# --- the dashboard's rules, as a model ----------------------------------------------------------

def visible_rows(rows, token):
    return [r for r in rows if r["ip"] in VISIBLE[token]]


def this_month(rows):
    now = datetime.now()
    return [r for r in rows if r["alertTime"][:7] == "%04d-%02d" % (now.year, now.month)]


def level_counts(rows):
    """Per standard level, and everything else summed up as 其他."""
    counts = Counter(r["level"] if r["level"] in STANDARD_LEVELS else OTHER for r in rows)
    return dict(counts)


def day_ms(date_text):
    """Epoch milliseconds of 00:00 UTC of a YYYY-MM-DD date."""
    return calendar.timegm(datetime.strptime(date_text, "%Y-%m-%d").timetuple()) * 1000


def line_model(rows, start_ms, end_ms):
    """{series name: points}, points ascending by day."""
    per = defaultdict(Counter)
    for r in rows:
        if start_ms <= epoch_ms(r["alertTime"]) <= end_ms:
            name = r["level"] if r["level"] in STANDARD_LEVELS else OTHER
            per[name][day_ms(r["alertTime"][:10])] += 1
    return {name: sorted([x, n] for x, n in points.items()) for name, points in per.items()}


def newest(rows, count=6):
    return sorted(rows, key=lambda r: -r["id"])[:count]


def check_the_seed_covers_the_cases():
    """The seeded rows exercise the cases the tests below rely on."""
    rows = SEED.alerts
    mine = visible_rows(rows, TOKEN_ALL)
    now = datetime.now()
    assert len(this_month(mine)) < len(mine), "alerts outside this month"
    assert any(r["alertTime"][:7] == "%04d-%02d" % (now.year - 1, now.month) for r in mine), "this month a year ago"
    days = defaultdict(set)
    for r in this_month(mine):
        if r["level"] not in STANDARD_LEVELS:
            days[r["alertTime"][:10]].add(r["level"])
    assert any(len(levels) > 1 for levels in days.values()), "a day with two levels folded into 其他"
    few = visible_rows(rows, TOKEN_FEW)
    assert 0 < len(few) and any(len([r for r in few if in_state(r, s)]) < 6 for s in ("活跃", "待处理", "已处理"))
    for state in ("活跃", "待处理", "已处理"):
        assert len([r for r in mine if in_state(r, state)]) > 6


# --- service and requests -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def board(tmp_path_factory, install_passwords, vorn_binary):
    with service_with_gateway(tmp_path_factory.mktemp("overview"), install_passwords, vorn_binary,
                              GATEWAY_STATE, TOKENS) as svc:
        check_the_seed_covers_the_cases()
        yield svc


@pytest.fixture
def rows(board):
    return SEED.ensure()


def overview(svc, route, token, timeout=15, **params):
    path = API + "/overview/" + route + ("?" + urlencode(params) if params else "")
    r = svc.request("GET", path, headers={"authToken": token}, timeout=timeout)
    assert r.status == 200, r
    return r.json()


# --- figures --------------------------------------------------------------------------------------

@pytest.mark.parametrize("token", TOKENS, ids=["all", "some", "few", "none"])
def test_count(board, rows, token):
    mine = visible_rows(rows, token)
    body = overview(board, "count", token)
    assert (body["code"], body["msg"]) == (200, "获取到概览信息")
    assert list(body["data"]) == ["currentMonthSum", "monitorSum", "upSum", "unProcess"]
    unprocessed = len([r for r in mine if in_state(r, "活跃") or in_state(r, "待处理")])
    # The run's Prometheus scrapes no host, so none is monitored or up.
    assert body["data"] == {"currentMonthSum": len(this_month(mine)), "monitorSum": 0, "upSum": 0,
                            "unProcess": unprocessed}


@pytest.mark.parametrize("token", TOKENS, ids=["all", "some", "few", "none"])
def test_pie(board, rows, token):
    mine = this_month(visible_rows(rows, token))
    body = overview(board, "pie", token)
    assert (body["code"], body["msg"]) == (200, "获取到监控概览饼图数据")
    assert list(body["data"]) == ["metric", "level"]
    metric = body["data"]["metric"] or []
    level = body["data"]["level"] or []
    for entries in (metric, level):
        assert all(list(e) == ["name", "value"] for e in entries)
        assert len({e["name"] for e in entries}) == len(entries), "each name once"
    assert {e["name"]: e["value"] for e in metric} == dict(Counter(r["metric"] for r in mine))
    assert {e["name"]: e["value"] for e in level} == level_counts(mine)
    if OTHER in level_counts(mine):
        assert level[-1]["name"] == OTHER, "其他 comes last"


@pytest.mark.parametrize("token", TOKENS, ids=["all", "some", "few", "none"])
def test_line(board, rows, token):
    now = datetime.now()
    (year, month), (py, pm), _ = months_around(now)
    mine = visible_rows(rows, token)
    inside = sorted(r["alertTime"] for r in this_month(visible_rows(rows, TOKEN_ALL)))
    windows = [
        (epoch_ms("%04d-%02d-01 00:00:00" % (year, month)), epoch_ms("%04d-%02d-03 23:59:59" % (year, month))),
        # Bounds on alerts of their own: both are included.
        (epoch_ms(inside[10]), epoch_ms(inside[-10])),
        (epoch_ms("%04d-%02d-01 00:00:00" % (py, pm)), int(time.time() * 1000) + 5 * 86400 * 1000),
        (epoch_ms(inside[-10]), epoch_ms(inside[10])),  # reversed: nothing
    ]
    for start, end in windows:
        body = overview(board, "line", token, start=str(start), end=str(end))
        assert (body["code"], body["msg"]) == (200, "获取监控概览折线图数据"), body
        series = body["data"] or []
        assert all(list(s) == ["name", "data"] for s in series)
        names = [s["name"] for s in series]
        assert len(set(names)) == len(names), "one series per level"
        got = {s["name"]: s["data"] for s in series}
        expected = line_model(mine, start, end)
        for name in STANDARD_LEVELS:
            if name in got:
                assert got[name] == expected.get(name), "points of %s ascending by day" % name
        if OTHER in got:
            got[OTHER] = sorted(got[OTHER])
        assert got == expected, (start, end)


def test_line_needs_both_ends(board, rows):
    for token in (TOKEN_ALL, TOKEN_NONE):
        for params in ({"start": "1709251200000"}, {"end": "1709251200000"}, {}, {"start": "", "end": ""}):
            body = overview(board, "line", token, **params)
            assert (body["code"], body["msg"]) == (400, "未获取到告警级别趋势分布：请检查时间戳是否正确"), (params, body)
    body = overview(board, "line", TOKEN_ALL, start="yesterday", end="1709251200000")
    assert body["code"] == 400 and body["msg"].startswith("未获取到告警级别趋势分布：") \
        and len(body["msg"]) > len("未获取到告警级别趋势分布："), body


@pytest.mark.parametrize("token", TOKENS, ids=["all", "some", "few", "none"])
def test_alert_lists_per_state(board, rows, token):
    mine = visible_rows(rows, token)
    firing = [r for r in mine if in_state(r, "活跃")]
    waiting = [r for r in mine if in_state(r, "待处理")]
    completed = [r for r in mine if in_state(r, "已处理")]
    body = overview(board, "alert_count", token)
    assert (body["code"], body["msg"]) == (200, "获取到各状态告警列表统计")
    data = body["data"]
    assert list(data) == ["alert", "confirm", "complete"]
    shown_firing = data["alert"] or []
    # Which six firing alerts is not fixed; each must be one of them, once.
    assert len(shown_firing) == min(6, len(firing))
    assert len({a["id"] for a in shown_firing}) == len(shown_firing)
    assert all(a in firing for a in shown_firing)
    assert (data["confirm"] or []) == newest(waiting)
    assert (data["complete"] or []) == newest(completed)


def test_unknown_token(board, rows):
    count = overview(board, "count", "tok-unknown")
    assert count["code"] == 200 and count["data"] == {"currentMonthSum": 0, "monitorSum": 0, "upSum": 0,
                                                      "unProcess": 0}
    board.wait_msg("^未获取到本月告警数目：", level="error")
    pie = overview(board, "pie", "tok-unknown")
    assert pie["code"] == 200 and pie["data"] == {"metric": None, "level": None}
    line = overview(board, "line", "tok-unknown", start="1", end="2")
    assert (line["code"], line["msg"]) == (400, "未获取到告警级别趋势分布：token无效")
    lists = overview(board, "alert_count", "tok-unknown")
    assert (lists["code"], lists["msg"]) == (400, "token无效")


# --- hosts up and down ------------------------------------------------------------------------------

LOCAL_STATE = {
    "hosts": [{"id": 1, "ip": "127.0.0.1"}, {"id": 2, "ip": "127.0.0.2"}, {"id": 3, "ip": "127.0.0.3"},
              {"id": 4, "ip": "127.0.0.4"}],
    "tokens": {TOKEN_SOME: {"hosts": [1, 2]}, TOKEN_FEW: {"hosts": [3, 4]}, TOKEN_NONE: {"hosts": [4]}},
}


def this_month_text():
    now = datetime.now()
    return "%04d-%02d-01 08:00:00" % (now.year, now.month)


@pytest.fixture
def scraped(stack, fake_gateway):
    """Prometheus scrapes the monitored hosts: 127.0.0.1 (a node exporter when the test asks for
    one), 127.0.0.2 and 127.0.0.3 (nothing listens). 127.0.0.4 has no agent."""
    fake_gateway.set_state(LOCAL_STATE)
    for host_id in (1, 2, 3):
        add_host(host_id, "127.0.0.%d" % host_id)
    svc = stack.start_service(config_extra={"gateway": {"timeout": "2s"}})
    insert_alerts([alert(1, "cpu", "127.0.0.1", this_month_text()),
                   alert(2, "mem", "127.0.0.3", this_month_text(), end=this_month_text())])
    svc.prom = stack
    yield svc
    assert_no_token_leak(svc, TOKENS)


def test_hosts_up_and_down(scraped, node_exporter):  # noqa: F811
    def figures(token):
        return overview(scraped, "count", token)["data"]

    wait_for(lambda: figures(TOKEN_SOME)["monitorSum"] == 2 and figures(TOKEN_FEW)["monitorSum"] == 1, 30,
             interval=0.5, message="Prometheus to scrape the three hosts")
    assert figures(TOKEN_SOME) == {"currentMonthSum": 1, "monitorSum": 2, "upSum": 1, "unProcess": 1}
    assert figures(TOKEN_FEW) == {"currentMonthSum": 1, "monitorSum": 1, "upSum": 0, "unProcess": 1}
    assert figures(TOKEN_NONE) == {"currentMonthSum": 0, "monitorSum": 0, "upSum": 0, "unProcess": 0}

    scraped.prom.ctl("stop")
    started = time.monotonic()
    body = overview(scraped, "count", TOKEN_SOME, timeout=20)
    assert time.monotonic() - started < 5
    assert body == {"code": 200, "data": {"currentMonthSum": 1, "monitorSum": 0, "upSum": 0, "unProcess": 1},
                    "msg": "获取到概览信息"}
    scraped.wait_msg("^未获取到在线/监控机器统计：", level="error")


class SilentPrometheus:
    """Answers the alert pull with no alerts, and holds every instant query unanswered."""

    def __init__(self):
        self.queries = []
        self.release = threading.Event()
        outer = self

        class Handler(QuietHandler):
            def do_GET(self):
                url = urlsplit(self.path)
                if url.path == "/api/v1/alerts":
                    self.reply(200, b'{"status":"success","data":{"alerts":[]}}')
                    return
                outer.queries.append((url.path, parse_qs(url.query).get("query")))
                outer.release.wait(30)
                self.close_connection = True

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def close(self):
        self.release.set()
        stop_http(self.server)


@pytest.fixture
def silent_prometheus():
    prom = SilentPrometheus()
    yield prom
    prom.close()


def test_count_does_not_wait_for_a_prometheus_that_never_answers(service, fake_gateway, silent_prometheus):
    clean_tables()
    fake_gateway.set_state(LOCAL_STATE)
    for host_id in (1, 2):
        add_host(host_id, "127.0.0.%d" % host_id)
    svc = service({"monitor_server": {"port": str(silent_prometheus.port)}, "gateway": {"timeout": "2s"}})
    insert_alerts([alert(1, "cpu", "127.0.0.2", this_month_text())])
    started = time.monotonic()
    body = overview(svc, "count", TOKEN_SOME, timeout=30)
    elapsed = time.monotonic() - started
    assert elapsed < 9, "the instant query is given up after its time-out (%.1fs)" % elapsed
    assert body == {"code": 200, "data": {"currentMonthSum": 1, "monitorSum": 0, "upSum": 0, "unProcess": 1},
                    "msg": "获取到概览信息"}
    assert silent_prometheus.queries[0] == ("/api/v1/query", ["up{group=''}==1"])
    svc.wait_msg("^未获取到在线/监控机器统计：", level="error")
    assert_no_token_leak(svc, TOKENS)
