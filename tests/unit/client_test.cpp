/*
 * Runs the HTTP client against small local servers and checks both sides of each exchange. The
 * one-shot server covers the request bytes, the ways an answer's body can end, and failures. The
 * keeping server numbers its connections and records each request with that number, so the later
 * tests can tell from the numbers whether a call reused a connection, opened a new one or was sent
 * again.
 */
#include "server/http/client.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "keeping_server.hpp"
#include "oneshot_server.hpp"

using namespace vorn::http;
using vorn::testing::OneShotServer;

namespace {

std::string header(const ClientResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers)
    if (k == name) return v;
  return "<none>";
}

}  // namespace

TEST(ClientTest, SendsTheRequestAsGiven) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ClientRequest req;
  req.Method = "POST";
  req.URL = server.URL("/nacos/v1/cs/configs?tenant=a%20b&x=1");
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "vorn"}, {"X-Empty", ""}};
  req.Body = "dataId=d&content=%E4%B8%AD";
  auto res = Do(req);
  ASSERT_TRUE(res) << res.error().text();
  const std::string& r = server.Request();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "POST /nacos/v1/cs/configs?tenant=a%20b&x=1 HTTP/1.1");
  // Host, Connection and Content-Length are not in req.Headers; the client adds them. The length
  // is 26 since the escapes count as sent: 8 for "dataId=d", 1 for "&", 8 for "content=" and 9 for
  // the escaped character. An empty header is still sent.
  for (const std::string& h : {"Host: 127.0.0.1:" + std::to_string(server.Port()), std::string("Connection: close"),
                              std::string("Content-Type: application/x-www-form-urlencoded"),
                              std::string("User-Agent: vorn"), std::string("X-Empty: "),
                              std::string("Content-Length: 26")})
    EXPECT_NE(r.find("\r\n" + h + "\r\n"), std::string::npos) << h << " in\n" << r;
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), req.Body);
}

TEST(ClientTest, ReadsEveryFormOfAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    long status;
    std::string body;
  };
  // The body ends by length, by the closing of the connection, or by the zero chunk (3 + 2 bytes
  // give "abcde"). An interim 100 is skipped, and a 500 is an answer like others, not a failed
  // call.
  const Case cases[] = {
      {"length", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 201, "hello"},
      {"closed", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end", 200, "until the end"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok", 200, "ok"},
      {"error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nX-A: 1\r\n\r\noops", 500, "oops"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer);
    ClientRequest req;
    req.URL = server.URL("/api/v1/alerts");
    auto res = Do(req);
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    EXPECT_EQ(res->Status, c.status) << c.name;
    EXPECT_EQ(res->Body, c.body) << c.name;
    EXPECT_EQ(header(*res, "X-A"), "1") << c.name;
    // 28 characters take in the "\r", so nothing may follow the version. Method was left unset,
    // which gives GET.
    EXPECT_EQ(server.Request().substr(0, 28), "GET /api/v1/alerts HTTP/1.1\r") << c.name;
  }
}

TEST(ClientTest, FailuresNameNoQuery) {
  {
    OneShotServer silent("", false);
    ClientRequest req;
    req.URL = silent.URL("/v1/ns/instance/beat?accessToken=secret");
    req.Timeout = std::chrono::milliseconds(300);
    auto res = Do(req);
    ASSERT_FALSE(res);
    // The message carries the URL up to the "?", so the token in the query does not reach a log
    // that prints the error.
    EXPECT_EQ(res.error().text(), "GET " + silent.URL("/v1/ns/instance/beat") + ": timed out after 300 ms");
  }
  int port;
  {
    // This server lives just long enough to lend a port: once the block ends nothing listens
    // there, and the next call is refused.
    OneShotServer gone("HTTP/1.1 200 OK\r\n\r\n");
    port = gone.Port();
    ClientRequest req;
    req.URL = gone.URL("/");
    ASSERT_TRUE(Do(req));
  }
  ClientRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/x?accessToken=secret";
  auto res = Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().find("secret"), std::string::npos) << res.error().text();
  EXPECT_NE(res.error().text().find("refused"), std::string::npos) << res.error().text();

  // In turn: a scheme the client does not take, no scheme at all, and a URL with neither host nor
  // port.
  for (const char* bad : {"https://127.0.0.1/x", "127.0.0.1:80/x", "http://:/api/v1/alerts"}) {
    req.URL = bad;
    EXPECT_FALSE(Do(req)) << bad;
  }
}

namespace {
using vorn::testing::KeepingServer;
using Reply = KeepingServer::Reply;

vorn::Result<ClientResponse> get(const KeepingServer& server, const std::string& path, int timeoutMs = 3000) {
  ClientRequest req;
  req.URL = server.URL(path);
  req.Timeout = std::chrono::milliseconds(timeoutMs);
  return Do(req);
}

// Keeps the order in which the requests arrived, so {0, 0, 1} reads as two requests on the first
// connection and one on the second.
std::vector<int> connectionsOf(const std::vector<std::pair<int, std::string>>& requests) {
  std::vector<int> out;
  for (const auto& r : requests) out.push_back(r.first);
  return out;
}

}  // namespace

// GETs share a connection the server keeps open; a POST always has one of its own, closed after
// it; an answer that says "close" is not reused.
TEST(ClientTest, GetsReuseAKeptConnectionAndOtherCallsNever) {
  KeepingServer server([](int connection, int) { return connection == 2 ? Reply::AnswerAndClose : Reply::Answer; });
  ASSERT_TRUE(get(server, "/a"));
  ASSERT_TRUE(get(server, "/b"));
  ClientRequest post;
  post.Method = "POST";
  post.URL = server.URL("/c");
  auto posted = Do(post);
  ASSERT_TRUE(posted) << posted.error().text();
  ASSERT_TRUE(get(server, "/d"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The last GET goes back to connection 0: the POST in between took connection 1 and left the
  // kept one alone.
  EXPECT_EQ(connectionsOf(requests), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(requests[1].second.find("Connection: close"), std::string::npos) << requests[1].second;
  EXPECT_NE(requests[2].second.find("Connection: close"), std::string::npos) << requests[2].second;

  // Connections 0 and 1 close after one answer, so /1, /2 and /3 each open their own; connection 2
  // stays open and serves /4 as well.
  KeepingServer closing([](int connection, int) { return connection < 2 ? Reply::AnswerAndClose : Reply::Answer; });
  for (const char* path : {"/1", "/2", "/3", "/4"}) ASSERT_TRUE(get(closing, path)) << path;
  EXPECT_EQ(connectionsOf(closing.Requests()), (std::vector<int>{0, 1, 2, 2}));
}

// A server that closed the kept connection, before or as the next GET went out, costs that GET
// nothing: it goes out once more on a fresh connection. Only once, and a time-out is not retried.
TEST(ClientTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
  KeepingServer closedSoon([](int connection, int) { return connection == 0 ? Reply::AnswerThenCloseSoon : Reply::Answer; });
  ASSERT_TRUE(get(closedSoon, "/a"));
  // Gives the server's close time to arrive, so that the next GET finds the kept connection
  // already closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(get(closedSoon, "/b"));
  EXPECT_EQ(connectionsOf(closedSoon.Requests()), (std::vector<int>{0, 1}));

  // Here the close comes after the request was read: /b is recorded on connection 0, dropped, then
  // recorded again on connection 1 and answered.
  KeepingServer droppedOnce([](int connection, int request) {
    return connection == 0 && request == 1 ? Reply::Drop : Reply::Answer;
  });
  ASSERT_TRUE(get(droppedOnce, "/a"));
  auto again = get(droppedOnce, "/b");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Body, "ok");
  EXPECT_EQ(connectionsOf(droppedOnce.Requests()), (std::vector<int>{0, 0, 1}));

  // The fresh connection drops /b too. The call then fails, and the list ends at 1 because no
  // third try is made.
  KeepingServer dropsAfterFirst([](int connection, int request) {
    return connection == 0 && request == 0 ? Reply::Answer : Reply::Drop;
  });
  ASSERT_TRUE(get(dropsAfterFirst, "/a"));
  EXPECT_FALSE(get(dropsAfterFirst, "/b"));
  EXPECT_EQ(connectionsOf(dropsAfterFirst.Requests()), (std::vector<int>{0, 0, 1}));

  // Held requests get no answer. The list stays at {0, 0}, which shows that the time-out did not
  // send /b again.
  KeepingServer holds([](int, int request) { return request == 0 ? Reply::Answer : Reply::Hold; });
  ASSERT_TRUE(get(holds, "/a"));
  auto held = get(holds, "/b", 300);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "GET " + holds.URL("/b") + ": timed out after 300 ms");
  EXPECT_EQ(connectionsOf(holds.Requests()), (std::vector<int>{0, 0}));
}

// A kept connection's answers that come in two sends: the client waits for each with its
// socket in quick-ack mode, so that the server's second send is not held until the client's
// delayed acknowledgement of the first (the kernel delays them on a connection that goes back
// and forth, which a kept one does from its second call on).
TEST(ClientTest, AwaitsEachAnswerOnAKeptConnectionInQuickAckMode) {
  KeepingServer server([](int, int) { return Reply::SplitAnswer; });
  for (int i = 0; i < 6; ++i) {
    auto res = get(server, "/api/hosts/list");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Body, "ok");
  }
  // The six calls must share connection 0, or the quick-ack values below would not be about a kept
  // connection.
  EXPECT_EQ(connectionsOf(server.Requests()), std::vector<int>(6, 0));
  EXPECT_EQ(server.QuickAcks(), std::vector<bool>(6, true));
}
