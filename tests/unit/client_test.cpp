#include "server/http/client.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(res.error().text(), "GET " + silent.URL("/v1/ns/instance/beat") + ": timed out after 300 ms");
  }
  int port;
  {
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

  for (const char* bad : {"https://127.0.0.1/x", "127.0.0.1:80/x", "http://:/api/v1/alerts"}) {
    req.URL = bad;
    EXPECT_FALSE(Do(req)) << bad;
  }
}
