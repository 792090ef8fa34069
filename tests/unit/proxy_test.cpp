#include <gtest/gtest.h>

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
