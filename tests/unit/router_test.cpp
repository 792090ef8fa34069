/*
 * Tests the router by filling a request context by hand, passing it to Serve and reading the
 * answer from the same context, so no socket is needed. The fixture puts the recovery and
 * request-log middlewares around a few routes and sends the log to a file, which lets a test
 * compare the answer with what was logged. The tests outside the fixture pin the JSON envelopes,
 * the reading of paging parameters and the lane chosen for a request.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "server/config/config.hpp"
#include "server/features/common/response.hpp"
#include "server/http/middleware.hpp"
#include "server/http/router.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using vorn::http::Context;

namespace {

// Gives each test its own router and an empty log file. The logger is set up through a free
// function and outlives the fixture, so SetUp and TearDown have to come in pairs.
class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. A leftover file is removed
    // because several tests check that some text is absent from the log.
    logPath_ = fs::temp_directory_path() / ("vorn-router-" + std::to_string(::getpid()) + ".log");
    fs::remove(logPath_);
    config::RemoteConfig c;
    c.Log = {"debug", "file", logPath_.string(), 1, 0};
    ASSERT_FALSE(logger::LogInit(c));
    // Recovery is registered first and so encloses the request log: a throw leaves RequestLog
    // before it is caught, which is why a recovered fault has no request-log line.
    router_.Use(http::Recovery);
    router_.Use(http::RequestLog);
    router_.GET("/api/vorn-plugin-monitor/monitor/targets", [](Context& c) { c.String(200, "[]"); });
    router_.GET("/api/vorn-plugin-monitor/hosts/lists", [](Context& c) { response::Success(c, nullptr, "ok"); });
    router_.GET("/api/vorn-plugin-monitor/alert/list", [](Context& c) { c.String(200, "list"); });
    router_.POST("/api/vorn-plugin-monitor/alert/add", [](Context& c) { c.String(200, "added"); });
    router_.GET("/api/vorn-plugin-monitor/boom", [](Context&) -> void { throw std::runtime_error("boom!"); });
    router_.GET("/api/vorn-plugin-monitor/webterminal", [](Context& c) { c.String(200, "ws"); });
    // Sets the status and records an error before Fail writes the body. Fail alone answers 200, so
    // this route shows whether the earlier 400 survives it.
    router_.GET("/api/vorn-plugin-monitor/bad", [](Context& c) {
      c.AbortWithError(400, "strconv.ParseInt: parsing \"abc\": invalid syntax");
      response::Fail(c, nullptr, "bad request");
    });
  }
  // Points the logger back at stdout before the file goes, so that later tests do not log to a
  // removed file.
  void TearDown() override {
    config::RemoteConfig c;
    c.Log = {"info", "stdout", "", 0, 0};
    (void)logger::LogInit(c);
    fs::remove(logPath_);
  }

  // Splits the target at the first question mark: Path ends before it, RawQuery starts after it,
  // and Target keeps both. Without a mark, find gives npos and substr takes the whole text. The
  // returned context carries the answer, and PeerAddress is the client address the log falls back
  // to.
  Context serve(const std::string& method, const std::string& target, http::Headers headers = {}) {
    Context c;
    c.Method = method;
    c.Target = target;
    auto q = target.find('?');
    c.Path = target.substr(0, q);
    if (q != std::string::npos) c.RawQuery = target.substr(q + 1);
    c.RequestHeaders = std::move(headers);
    c.PeerAddress = "127.0.0.9";
    router_.Serve(c);
    return c;
  }
  // Reads the whole file anew, so a text taken earlier lacks later lines. The lines of a request
  // must have reached the file by the time Serve returns.
  std::string log() {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  http::Router router_;
  fs::path logPath_;
};

}  // namespace

TEST_F(RouterTest, UnknownPathsAndWrongMethodsGetThePlain404) {
  // A known path asked with another method is a 404 as well, not a 405, whether the route is a GET
  // or a POST.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/vorn-plugin-monitor/nope"},
           {"POST", "/api/vorn-plugin-monitor/alert/list"},
           {"GET", "/api/vorn-plugin-monitor/alert/add"},
           {"GET", "/"},
       }) {
    auto c = serve(method, path);
    EXPECT_EQ(c.Status, 404) << method << " " << path;
    EXPECT_EQ(c.ResponseBody, "404 page not found");
  }
  EXPECT_NE(log().find("status_code:404"), std::string::npos) << "404s pass through the middlewares";
}

// A GET gets 301 and a POST gets 307, since 307 makes the client repeat the method and the body.
// The query is kept behind the shortened path.
TEST_F(RouterTest, TrailingSlashRedirects) {
  auto c = serve("GET", "/api/vorn-plugin-monitor/hosts/lists/?page=2");
  EXPECT_EQ(c.Status, 301);
  EXPECT_EQ(c.ResponseHeaders.Get("Location"), "/api/vorn-plugin-monitor/hosts/lists?page=2");
  c = serve("POST", "/api/vorn-plugin-monitor/alert/add/");
  EXPECT_EQ(c.Status, 307);
  EXPECT_EQ(c.ResponseHeaders.Get("Location"), "/api/vorn-plugin-monitor/alert/add");
  // Only towards a route of the same method.
  EXPECT_EQ(serve("GET", "/api/vorn-plugin-monitor/alert/add/").Status, 404);
}

TEST_F(RouterTest, RecoveryAnswers500AndLogsWithoutCredentials) {
  // The first three headers carry credentials and must not reach the log; cookie is in lower case
  // to show that the spelling of the name does not matter.
  http::Headers h;
  h.Add("AuthToken", "secret-token-1");
  h.Add("Authorization", "Bearer secret-2");
  h.Add("cookie", "sid=secret-3");
  h.Add("User-Agent", "tester");
  auto c = serve("GET", "/api/vorn-plugin-monitor/boom?x=1", h);
  EXPECT_EQ(c.Status, 500);
  // The client gets a fixed text, and what was thrown appears in the log alone.
  EXPECT_EQ(c.ResponseBody,
            "{\"code\":500,\"error\":\"服务内部错误，请查看日志获取详细信息\",\"message\":\"Internal Server Error\"}");
  std::string text = log();
  EXPECT_NE(text.find("PANIC recovered: boom!"), std::string::npos) << text;
  EXPECT_NE(text.find("Request URI: /api/vorn-plugin-monitor/boom?x=1"), std::string::npos);
  EXPECT_NE(text.find("Request Method: GET"), std::string::npos);
  // The brackets close right after tester, so the other headers are missing by name as well as by
  // value.
  EXPECT_NE(text.find("Request Headers: map[User-Agent:[tester]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Stack trace: "), std::string::npos);
  // Each of the three values contains this word, so one search covers them all over the whole log,
  // stack trace included.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("status_code:500"), std::string::npos) << "no request-log line after a recovered fault";
}

// Every answer the router gives is counted once with its code: the handlers', the 404s, the
// redirects (which go round the middlewares) and the 500 of a fault the recovery caught.
TEST_F(RouterTest, EveryAnswerIsCountedOnceWithItsCode) {
  // A matched request is labelled with its route's path and without the query. Answers the router
  // gives itself share the label unmatched, so unknown paths do not add a series each.
  struct Case {
    const char* method;
    const char* target;
    const char* series;  // the labels of the one series that grows
  };
  const Case cases[] = {
      {"GET", "/api/vorn-plugin-monitor/alert/list", R"(code="200",method="GET",route="/api/vorn-plugin-monitor/alert/list")"},
      {"GET", "/api/vorn-plugin-monitor/nope", R"(code="404",method="GET",route="unmatched")"},
      {"GET", "/api/vorn-plugin-monitor/alert/list/", R"(code="301",method="GET",route="unmatched")"},
      {"POST", "/api/vorn-plugin-monitor/alert/add/?x=1", R"(code="307",method="POST",route="unmatched")"},
      {"GET", "/api/vorn-plugin-monitor/boom", R"(code="500",method="GET",route="/api/vorn-plugin-monitor/boom")"},
      {"GET", "/api/vorn-plugin-monitor/bad", R"(code="400",method="GET",route="/api/vorn-plugin-monitor/bad")"},
  };
  for (const auto& c : cases) {
    // Fresh metrics for each case, so that a count of 1 can come from this request alone.
    metrics::Metrics m;
    Context ctx;
    // The context is filled here rather than by serve, because Metrics must be set before the
    // router runs.
    ctx.Method = c.method;
    ctx.Target = c.target;
    const std::string target = c.target;
    ctx.Path = target.substr(0, target.find('?'));
    ctx.Metrics = &m;
    router_.Serve(ctx);
    const std::string text = m.Exposition();
    // Exactly one request series, with the count 1.
    size_t series = 0;
    // The newline and the brace tie a match to the start of a sample line, so that comment lines
    // naming the metric are not counted.
    for (size_t at = text.find("\nvorn_http_requests_total{"); at != std::string::npos;
         at = text.find("\nvorn_http_requests_total{", at + 1)) {
      ++series;
    }
    EXPECT_EQ(series, 1u) << c.target << "\n" << text;
    // The closing brace, the 1 and the newline pin the end of the line: neither a further label
    // nor a count of 10 would match.
    EXPECT_NE(text.find(std::string("\nvorn_http_requests_total{") + c.series + "} 1\n"), std::string::npos)
        << c.target << "\n" << text;
  }
}

TEST_F(RouterTest, RequestLogLines) {
  serve("GET", "/api/vorn-plugin-monitor/monitor/targets");
  // Has to be checked before the next request, which logs the same path: with a query, the poll is
  // no longer quiet.
  EXPECT_EQ(log().find("monitor/targets"), std::string::npos) << "successful plain target polls are quiet";
  serve("GET", "/api/vorn-plugin-monitor/monitor/targets?x=1");
  EXPECT_NE(log().find("req_uri:/api/vorn-plugin-monitor/monitor/targets?x=1"), std::string::npos);

  http::Headers xff;
  // The first entry of X-Forwarded-For wins, with its blanks trimmed, even when X-Real-IP is
  // present. Without it X-Real-IP counts, and without both the peer address 127.0.0.9. The values
  // a=1 to a=3 tell the three log lines apart.
  xff.Add("X-Forwarded-For", " 10.1.2.3 , 10.0.0.1");
  xff.Add("X-Real-IP", "10.9.9.9");
  serve("GET", "/api/vorn-plugin-monitor/alert/list?a=1", xff);
  http::Headers real;
  real.Add("X-Real-IP", "10.9.9.9");
  serve("GET", "/api/vorn-plugin-monitor/alert/list?a=2", real);
  serve("GET", "/api/vorn-plugin-monitor/alert/list?a=3");
  std::string text = log();
  EXPECT_NE(text.find("client_ip:10.1.2.3 req_method:GET req_uri:/api/vorn-plugin-monitor/alert/list?a=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("client_ip:10.9.9.9 req_method:GET req_uri:/api/vorn-plugin-monitor/alert/list?a=2"),
            std::string::npos);
  EXPECT_NE(text.find("client_ip:127.0.0.9 req_method:GET req_uri:/api/vorn-plugin-monitor/alert/list?a=3"),
            std::string::npos);

  // The query of this route can carry a password, so the log keeps the path alone. The quote right
  // after the path in the last check shows that nothing follows it.
  serve("GET", "/api/vorn-plugin-monitor/webterminal?host=1&password=hunter2");
  text = log();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("req_uri:/api/vorn-plugin-monitor/webterminal\""), std::string::npos) << text;
}

TEST_F(RouterTest, RecordedErrorsAreLoggedAndTheAbortStatusStays) {
  auto c = serve("GET", "/api/vorn-plugin-monitor/bad");
  EXPECT_EQ(c.Status, 400);
  EXPECT_EQ(c.ResponseBody, "{\"code\":400,\"data\":null,\"msg\":\"bad request\"}");
  std::string text = log();
  EXPECT_NE(text.find("Request errors for GET /api/vorn-plugin-monitor/bad:"), std::string::npos) << text;
  // The log escapes the quotes of the recorded text, so each appears there as a backslash and a
  // quote.
  EXPECT_NE(text.find("  - strconv.ParseInt: parsing \\\"abc\\\": invalid syntax"), std::string::npos) << text;
}

TEST(ResponseTest, EnvelopesAreCompactOrderedAndEscaped) {
  Context c;
  // zeta is set before alpha because the output must keep the order of insertion; sorted members
  // would swap the two.
  boost::json::object data;
  data["zeta"] = "<b>&</b>";
  data["alpha"] = 1;
  response::Success(c, data, "ok <3");
  EXPECT_EQ(c.Status, 200);
  EXPECT_EQ(c.ResponseHeaders.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(c.ResponseBody,
            "{\"code\":200,\"data\":{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":1},"
            "\"msg\":\"ok \\u003c3\"}");

  Context f;
  response::Fail(f, boost::json::array(), "失败");
  // A failure is told by the code in the body, while the HTTP status stays 200.
  EXPECT_EQ(f.Status, 200);
  EXPECT_EQ(f.ResponseBody, "{\"code\":400,\"data\":[],\"msg\":\"失败\"}");

  Context p;
  utils::PaginationQ q;
  q.PageSize = 10;
  q.CurrentPage = 1;
  // The total is passed separately, while page and size are taken from the request.
  response::DataPagination(p, boost::json::array{1, 2}, 2, q);
  EXPECT_EQ(p.ResponseBody, "{\"code\":200,\"data\":[1,2],\"ok\":true,\"page\":1,\"size\":10,\"total\":2}");
}

TEST(ResponseTest, BindPaging) {
  Context c;
  // Parameters other than size and page are ignored.
  c.RawQuery = "size=20&page=3&other=x";
  utils::PaginationQ q;
  EXPECT_FALSE(response::BindPaging(c, q));
  EXPECT_EQ(q.PageSize, 20);
  EXPECT_EQ(q.CurrentPage, 3);
  // Without a valid number the call returns the parse error; what q holds afterwards is left open
  // here.
  c.RawQuery = "size=abc";
  auto err = response::BindPaging(c, q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
}

// The lane of a request is its route's; the router's own answers (404s, redirects) are Inline.
TEST(RouterLanes, LaneOfARequestIsItsRoutesOrInlineForTheRoutersOwnAnswers) {
  http::Router r;
  // Names no lane, so the first row below shows the default, Local.
  r.GET("/a", [](Context&) {});
  r.GET("/b", [](Context&) {}, global::Lane::Remote);
  // The lane belongs to method and path together: /b has one for GET and another for POST.
  r.POST("/b", [](Context&) {}, global::Lane::RulesFile);
  r.GET("/c", [](Context&) {}, global::Lane::Inline);
  struct Case {
    const char* method;
    const char* path;
    global::Lane lane;
  };
  // POST /a and GET /b/ come close to a route, but the router answers them itself with a 404 and a
  // redirect, so they are Inline too.
  for (const auto& c : std::vector<Case>{
           {"GET", "/a", global::Lane::Local},
           {"GET", "/b", global::Lane::Remote},
           {"POST", "/b", global::Lane::RulesFile},
           {"GET", "/c", global::Lane::Inline},
           {"GET", "/nope", global::Lane::Inline},
           {"POST", "/a", global::Lane::Inline},
           {"GET", "/b/", global::Lane::Inline},
           {"GET", "/a/b", global::Lane::Inline},
       }) {
    EXPECT_EQ(r.LaneOf(c.method, c.path), c.lane) << c.method << " " << c.path;
  }
}

// Lookups by views agree with the keys: no prefix or extension of a route's path matches it.
TEST_F(RouterTest, OnlyTheExactPathAndMethodReachARoute) {
  // The method is compared whole as well, so GE and GETX do not pass for GET. A trailing slash is
  // the one deviation answered with a redirect.
  for (auto [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/api/vorn-plugin-monitor/alert/list", 200},
           {"GET", "/api/vorn-plugin-monitor/alert/lis", 404},
           {"GET", "/api/vorn-plugin-monitor/alert/listx", 404},
           {"GET", "/api/vorn-plugin-monitor/alert/list/", 301},
           {"GE", "/api/vorn-plugin-monitor/alert/list", 404},
           {"GETX", "/api/vorn-plugin-monitor/alert/list", 404},
           {"POST", "/api/vorn-plugin-monitor/alert/add", 200},
           {"POST", "/api/vorn-plugin-monitor/alert/add/", 307},
       }) {
    EXPECT_EQ(serve(method, path).Status, status) << method << " " << path;
  }
  // A path far longer than the routes is looked up like the others. With a slash added it stays a
  // 404, because there is no route to redirect to.
  const std::string longPath = "/api/vorn-plugin-monitor/" + std::string(300, 'x');
  EXPECT_EQ(serve("GET", longPath).Status, 404);
  EXPECT_EQ(serve("GET", longPath + "/").Status, 404);
}
