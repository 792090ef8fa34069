"""The times to confirm and to complete the visible occurrences (GET /overview/handle_times),
against a small model of the figures applied to the seeded rows. Start times are written in
Asia/Shanghai time, confirm and complete times in the zone of the service's host: the service
runs in zones far from it, one with daylight saving time."""

from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest

from harness import API
from test_alerts import SHANGHAI, Seed, alert, insert_alerts, service_with_gateway, text_at
from test_overview import AGENTS, GATEWAY_STATE, TOKENS, VISIBLE
from test_prometheus import add_host, clean_tables

NOW = datetime.now(timezone.utc)
# The host zones the service runs in (its TZ).
ZONES = ["America/New_York", "Asia/Kolkata", "Asia/Shanghai"]

# (address, level, started this long ago, seconds to confirm or None, seconds to complete or None)
SPEC = [
    ("10.0.0.1", "紧急", timedelta(minutes=30), 60, 600),
    ("10.0.0.1", "紧急", timedelta(hours=2), 121, None),
    ("10.0.0.1", "紧急", timedelta(hours=5), 17, 905),
    ("10.0.0.15", "严重", timedelta(hours=23), 7, 3601),
    ("10.0.0.15", "严重", timedelta(hours=20), 300, 301),
    ("10.0.0.2", "严重", timedelta(days=3), 45, 90),
    ("10.0.0.2", "", timedelta(hours=25), 33, None),
    ("10.0.0.4", "测试", timedelta(days=6), None, None),
    ("10.0.0.4", "警告", timedelta(days=2), 1, 86400),
    ("10.0.0.1", "紧急", timedelta(days=10), 1000, 2000),
    ("10.0.0.15", "警告", timedelta(days=29), 9, 99),
    ("10.0.0.5", "紧急", timedelta(hours=1), 5, 6),      # a host without the agent: never visible
    ("10.0.0.15", "紧急", timedelta(days=100), 4, 8),    # older than any window
]


def seed_rows(zone):
    """The rows as a service whose host runs in zone writes them."""
    host = ZoneInfo(zone)
    rows = []
    for i, (ip, level, ago, confirm, complete) in enumerate(SPEC, start=1):
        start = NOW - ago
        state = "已完成" if complete is not None else "已确认" if confirm is not None else "待确认"
        rows.append(alert(i, "rule-%d" % i, ip, text_at(start.astimezone(SHANGHAI)), "", state, level, "cpu使用率",
                          text_at((start + timedelta(seconds=confirm)).astimezone(host)) if confirm is not None else "",
                          text_at((start + timedelta(seconds=complete)).astimezone(host)) if complete is not None else ""))
    return rows


SEEDS = {zone: Seed(AGENTS, seed_rows(zone)) for zone in ZONES}


def percentile(values, p):
    """percentile_cont: linear between the two nearest ranks; rounded to whole seconds."""
    if not values:
        return None
    v = sorted(values)
    pos = p * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return round(v[lo] + (v[hi] - v[lo]) * (pos - lo))


def durations(values):
    return {"count": len(values), "median": percentile(values, 0.5), "p90": percentile(values, 0.9)}


def model(token, days):
    window = [s for s in SPEC if s[0] in VISIBLE[token] and s[2] <= timedelta(days=days)]

    def figures(specs):
        return {"confirm": durations([s[3] for s in specs if s[3] is not None]),
                "complete": durations([s[4] for s in specs if s[4] is not None])}
    out = figures(window)
    out["bySeverity"] = {level: figures([s for s in window if s[1] == level]) for level in {s[1] for s in window}}
    return out


@pytest.fixture(scope="module", params=ZONES)
def board(request, tmp_path_factory, install_passwords, vorn_binary):
    with service_with_gateway(tmp_path_factory.mktemp("handle-times"), install_passwords, vorn_binary,
                              GATEWAY_STATE, TOKENS, env={"TZ": request.param}) as svc:
        svc.zone = request.param
        yield svc


def handle_times(svc, token, query=""):
    r = svc.request("GET", API + "/overview/handle_times" + query, headers={"authToken": token}, timeout=15)
    assert r.status == 200, r
    return r.json()


@pytest.mark.parametrize("days", [None, 1, 7, 30, 90])
@pytest.mark.parametrize("token", TOKENS, ids=["all", "some", "few", "none"])
def test_figures_match_the_model(board, token, days):
    SEEDS[board.zone].ensure()
    body = handle_times(board, token, "" if days is None else "?days=%d" % days)
    assert (body["code"], body["msg"]) == (200, "获取处理时长成功")
    assert list(body["data"]) == ["confirm", "complete", "bySeverity"]
    assert body["data"] == model(token, days or 7)


def test_the_model_covers_the_cases():
    all_week = model(TOKENS[0], 7)
    assert all_week["confirm"]["count"] > all_week["complete"]["count"] > 0, "unconfirmed and uncompleted left out"
    assert "" in all_week["bySeverity"] and "测试" in all_week["bySeverity"]
    assert all_week["bySeverity"]["测试"]["confirm"] == {"count": 0, "median": None, "p90": None}
    assert model(TOKENS[0], 1)["confirm"]["count"] < all_week["confirm"]["count"] < model(TOKENS[0], 30)["confirm"]["count"]
    assert model(TOKENS[3], 7) == {"confirm": {"count": 0, "median": None, "p90": None},
                                   "complete": {"count": 0, "median": None, "p90": None}, "bySeverity": {}}


@pytest.mark.parametrize("query", ["?days=0", "?days=91", "?days=-1", "?days=abc", "?days=", "?days=7.5",
                                   "?days=%2B7"])
def test_days_outside_1_to_90_are_refused(board, query):
    body = handle_times(board, TOKENS[0], query)
    assert body["code"] != 200
    assert body["msg"] == "days必须是1到90之间的整数"
    assert body["data"] is None


def test_times_the_service_writes_itself_give_the_seconds_that_passed(board):
    """Confirmed and completed through the route, the handling times are the service's own, in
    its host's zone: the figures are the seconds since the start, never negative."""
    clean_tables()
    add_host(1, "10.0.0.1")
    began = datetime.now(timezone.utc) - timedelta(seconds=54)
    insert_alerts([alert(1, "rule-1", "10.0.0.1", text_at(began.astimezone(SHANGHAI)))])
    for state in ("已确认", "已完成"):
        r = board.request("POST", API + "/alert/updateState", body={"ids": [1], "state": state})
        assert r.json()["msg"] == "已更新处理状态"
    data = handle_times(board, TOKENS[0])["data"]
    for figure in ("confirm", "complete"):
        assert data[figure]["count"] == 1, data
        # The start text drops the fraction of its second: up to one more, and some for the calls.
        assert 54 <= data[figure]["median"] <= 60, (board.zone, data)
