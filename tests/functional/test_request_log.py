"""The request log line and the layout of the log file."""

import datetime
import re
import uuid

import pytest

from harness import API, BARE_VALUE, LATENCY, parse_log_line, unquote_value


def unique_uri(query=""):
    return "%s/nope-%s%s" % (API, uuid.uuid4().hex[:12], query)


def request_line_pattern(status, ip, method, uri):
    return re.compile(
        r'^time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=debug '
        r'msg="status_code:%d latency_time:%s client_ip:%s req_method:%s req_uri:%s"$'
        % (status, LATENCY, re.escape(ip), method, re.escape(uri)))


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
@pytest.mark.parametrize("query", ["", "?x=1", "?a=1&b=%E7%9B%91"])
def test_request_is_logged_once(shared_service, method, query):
    uri = unique_uri(query)
    res = shared_service.request(method, uri, body=b"{}" if method == "POST" else None)
    assert res.status == 404
    shared_service.wait_msg(re.escape("req_uri:" + uri) + "$")
    lines = [l for l in shared_service.log_lines() if uri + '"' in l]
    assert len(lines) == 1, lines
    assert request_line_pattern(404, "127.0.0.1", method, uri).match(lines[0]), lines[0]


@pytest.mark.parametrize("headers, client_ip", [
    ({}, "127.0.0.1"),
    ({"X-Forwarded-For": "10.1.2.3, 10.0.0.1"}, "10.1.2.3"),
    ({"X-Forwarded-For": "10.1.2.4"}, "10.1.2.4"),
    ({"X-Real-IP": "10.9.8.7"}, "10.9.8.7"),
    ({"X-Forwarded-For": "10.1.2.3, 10.0.0.1", "X-Real-IP": "10.9.8.7"}, "10.1.2.3"),
], ids=["peer", "forwarded-chain", "forwarded-one", "real-ip", "forwarded-wins"])
def test_client_address_comes_from_proxy_headers(shared_service, headers, client_ip):
    uri = unique_uri("?x=1")
    assert shared_service.get(uri, headers=headers).status == 404
    shared_service.wait_msg(re.escape("req_uri:" + uri) + "$")
    line = next(l for l in shared_service.log_lines() if uri + '"' in l)
    assert request_line_pattern(404, client_ip, "GET", uri).match(line), line


def test_every_log_line_has_the_file_layout(shared_service):
    for headers in ({}, {"X-Forwarded-For": "10.1.2.3"}):
        uri = unique_uri("?q=a%20b")
        shared_service.get(uri, headers=headers)
        shared_service.wait_msg(re.escape("req_uri:" + uri) + "$")
    text = shared_service.log_text()
    assert text.endswith("\n")
    lines = text[:-1].split("\n")
    assert len(lines) >= 4
    now = datetime.datetime.now()
    for line in lines:
        record = parse_log_line(line)
        assert record, "not in the file layout: %r" % line
        when = datetime.datetime.strptime(record["time"], "%Y-%m-%d %H:%M:%S")
        assert shared_service.started_at - datetime.timedelta(seconds=5) <= when \
            <= now + datetime.timedelta(seconds=5), "local time of writing: %r" % line
        raw = record["raw_msg"]
        if raw is not None:
            bare = BARE_VALUE.fullmatch(unquote_value(raw)) is not None
            assert raw.startswith('"') != bare, \
                "quoted exactly when the message needs it: %r" % line
