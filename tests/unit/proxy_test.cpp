#include <gtest/gtest.h>

#include "keeping_server.hpp"
#include "oneshot_server.hpp"
#include "server/http/client.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

using namespace vorn::http;
using vorn::testing::OneShotServer;

namespace {

// A server with one proxied route, GET /q, to 127.0.0.1:port with the given limits.
struct ProxyFixture {
  ProxyFixture(int port, std::chrono::milliseconds timeout) {
    auto router = std::make_shared<Router>();
    router->Proxy("GET", "/q", [port, timeout](Context&) {
      ProxyTarget t{"127.0.0.1", std::to_string(port), "/api/v1/query?query=up"};
      t.Timeout = timeout;
      return std::optional<ProxyTarget>(t);
    });
    server = std::make_unique<HttpServer>(router);
    auto err = server->Listen("127.0.0.1", "0");
    EXPECT_FALSE(err) << err.text();
    server->Start(2);
  }
  vorn::Result<ClientResponse> Get() {
    ClientRequest req;
    req.URL = "http://" + server->ListenAddress() + "/q";
    req.Timeout = std::chrono::seconds(10);
    return Do(req);
  }
  std::unique_ptr<HttpServer> server;
};

}  // namespace

TEST(ProxyTest, PassesTheAnswerThrough) {
  OneShotServer upstream("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n"
                         "{\"e\":\"x\"}");
  ProxyFixture proxy(upstream.Port(), std::chrono::seconds(10));
  auto res = proxy.Get();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Status, 400);
  EXPECT_EQ(res->Body, "{\"e\":\"x\"}");
  proxy.server->Stop();
  const auto& sent = upstream.Request();
  EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET /api/v1/query?query=up HTTP/1.1");
  EXPECT_NE(sent.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << sent;
}

// An upstream that takes the request and never answers: the exchange is given up at its
// deadline with a 502, and the upstream connection is closed (the stand-in then returns).
TEST(ProxyTest, GivesUpAtTheDeadline) {
  OneShotServer silent("", false);
  ProxyFixture proxy(silent.Port(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto res = proxy.Get();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Status, 502);
  EXPECT_EQ(res->Body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the client's own time-out";
  EXPECT_NE(silent.Request().find("GET /api/v1/query?query=up"), std::string::npos);
}

namespace {

// Sends raw request text to host:port and returns everything read until the server closes.
std::string rawExchange(const std::string& address, const std::string& request) {
  auto colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

// Hop-by-hop headers, the fixed ones and those a Connection header names, stay on their hop in
// both directions; the others pass.
TEST(ProxyTest, DropsHopByHopHeaders) {
  OneShotServer upstream(
      "HTTP/1.1 200 OK\r\nConnection: X-Up-Hop\r\nX-Up-Hop: 1\r\nX-Up-Kept: 1\r\nContent-Length: 2\r\n\r\nok");
  ProxyFixture proxy(upstream.Port(), std::chrono::seconds(10));
  std::string answer = rawExchange(proxy.server->ListenAddress(),
                                   "GET /q HTTP/1.1\r\nHost: x\r\nConnection: close, X-Down-Hop\r\nX-Down-Hop: 1\r\n"
                                   "Keep-Alive: timeout=5\r\nX-Down-Kept: 1\r\n\r\n");
  proxy.server->Stop();
  const auto& sent = upstream.Request();
  EXPECT_EQ(sent.find("X-Down-Hop"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Keep-Alive"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nX-Down-Kept: 1\r\n"), std::string::npos) << sent;
  EXPECT_NE(answer.find("\r\nX-Up-Kept: 1\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("X-Up-Hop"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
}

// An incoming X-Forwarded-For chain is kept and the client's address appended to it.
TEST(ProxyTest, AppendsToTheForwardedForChain) {
  OneShotServer upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ProxyFixture proxy(upstream.Port(), std::chrono::seconds(10));
  std::string answer = rawExchange(proxy.server->ListenAddress(),
                                   "GET /q HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.8.7, 10.9.8.8\r\n"
                                   "Connection: close\r\n\r\n");
  proxy.server->Stop();
  const auto& sent = upstream.Request();
  EXPECT_NE(sent.find("\r\nX-Forwarded-For: 10.9.8.7, 10.9.8.8, 127.0.0.1\r\n"), std::string::npos) << sent;
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
}

// Answers of any size pass through piece by piece, whatever the upstream's framing: a length,
// chunked, or the end of the connection.
TEST(ProxyTest, RelaysLargeAnswersIntact) {
  std::string body;
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 50000) {
    auto piece = body.substr(i, 50000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body,
  };
  for (const auto& answer : answers) {
    OneShotServer upstream(answer);
    ProxyFixture proxy(upstream.Port(), std::chrono::seconds(10));
    auto res = proxy.Get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body.size(), body.size()) << answer.substr(0, 60);
    EXPECT_TRUE(res->Body == body) << answer.substr(0, 60);
    proxy.server->Stop();
  }
}

// An upstream that writes each answer's header and body in two sends, Nagle's algorithm on:
// the proxy's kept upstream connection waits for each answer in quick-ack mode, so that the
// body is not held until the proxy's delayed acknowledgement of the header.
TEST(ProxyTest, AwaitsEachUpstreamAnswerInQuickAckMode) {
  using vorn::testing::KeepingServer;
  KeepingServer upstream([](int, int) { return KeepingServer::Reply::SplitAnswer; });
  ProxyFixture proxy(upstream.Port(), std::chrono::seconds(10));
  for (int i = 0; i < 6; ++i) {
    auto res = proxy.Get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, "ok");
  }
  proxy.server->Stop();
  auto requests = upstream.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests.back().first, 0) << "one kept upstream connection";
  EXPECT_EQ(upstream.QuickAcks(), std::vector<bool>(6, true));
}
