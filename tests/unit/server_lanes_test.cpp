// Where the server runs a request's handler: on a worker of the route's lane, or, for Inline
// routes and the router's own answers, on the I/O thread that read the request.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/http/client.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

using namespace vorn::http;
using vorn::global::Lane;

namespace {

// One I/O thread; a middleware notes the thread that runs each request's chain, and the
// resolver of the proxied route /io notes the I/O thread (resolvers run there).
struct LaneFixture {
  // Routes are registered before Listen and Start. Port "0" lets the system pick a free one, which
  // Send reads back through ListenAddress. Start(1) keeps a single I/O thread, so one recorded id
  // is enough to recognise it.
  LaneFixture() {
    auto router = std::make_shared<Router>();
    router->Use([this](Context& ctx, const std::function<void()>& next) {
      {
        // The braces release mu before next(). The /io resolver locks the same non-recursive
        // mutex, so holding it across the chain could deadlock.
        std::lock_guard lock(mu);
        chainThread[ctx.Method + " " + ctx.Path] = std::this_thread::get_id();
      }
      next();
    });
    router->Proxy("GET", "/io", [this](Context& ctx) {
      std::lock_guard lock(mu);
      ioThread = std::this_thread::get_id();
      ctx.String(200, "io");
      // The resolver has already written the answer, so it returns no target and the client gets
      // "io" itself.
      return std::optional<ProxyTarget>();
    });
    router->GET("/inline", [](Context& c) { c.String(200, "inline"); }, Lane::Inline);
    router->GET("/local", [](Context& c) { c.String(200, "local"); });
    router->GET("/remote", [](Context& c) { c.String(200, "remote"); }, Lane::Remote);
    router->GET("/inline-deferred", [](Context& c) {
      c.Defer()([](Context& d) { d.String(200, "later"); });
    }, Lane::Inline);
    router->GET("/inline-throws", [](Context&) -> void { throw std::runtime_error("no answer"); }, Lane::Inline);
    server = std::make_unique<HttpServer>(router);
    auto err = server->Listen("127.0.0.1", "0");
    // ASSERT_* cannot be used in a constructor because it returns from the function, so a failed
    // Listen is only recorded here.
    EXPECT_FALSE(err) << err.text();
    server->Start(1);
  }
  // The callbacks capture this and use mu and the maps, so the server is stopped while those
  // members still exist.
  ~LaneFixture() { server->Stop(); }

  vorn::Result<ClientResponse> Send(const std::string& method, const std::string& path) {
    ClientRequest req;
    req.Method = method;
    req.URL = "http://" + server->ListenAddress() + path;
    req.Timeout = std::chrono::seconds(10);
    return Do(req);
  }
  // Looks up a key such as "GET /inline", the method and path joined by a space; nullopt means
  // that the middleware never saw the request.
  std::optional<std::thread::id> ChainThread(const std::string& request) {
    std::lock_guard lock(mu);
    auto it = chainThread.find(request);
    return it == chainThread.end() ? std::nullopt : std::optional(it->second);
  }

  std::mutex mu;
  std::map<std::string, std::thread::id> chainThread;
  std::thread::id ioThread;
  std::unique_ptr<HttpServer> server;
};

}  // namespace

TEST(ServerLanes, HandlersRunOnTheI_OThreadOnlyForInlineRoutesAndTheRoutersOwnAnswers) {
  LaneFixture f;
  // This request must come first: its resolver fills ioThread, which the cases below compare with.
  auto io = f.Send("GET", "/io");
  ASSERT_TRUE(io) << io.error().text();
  ASSERT_EQ(io->Body, "io");

  struct Case {
    std::string method, path;
    long status;
    std::string body;
    bool onIoThread;
  };
  // POST /inline gets the plain 404 because only GET is registered, and /local names no lane, so
  // it covers the default. A false onIoThread shows only that another thread ran the chain, not
  // which lane it belongs to.
  for (const auto& c : std::vector<Case>{
           {"GET", "/inline", 200, "inline", true},
           {"GET", "/inline-deferred", 200, "later", true},
           {"GET", "/nope", 404, kNotFoundBody, true},
           {"POST", "/inline", 404, kNotFoundBody, true},
           {"GET", "/local", 200, "local", false},
           {"GET", "/remote", 200, "remote", false},
       }) {
    const std::string name = c.method + " " + c.path;
    auto res = f.Send(c.method, c.path);
    ASSERT_TRUE(res) << name << ": " << res.error().text();
    EXPECT_EQ(res->Status, c.status) << name;
    EXPECT_EQ(res->Body, c.body) << name;
    auto thread = f.ChainThread(name);
    ASSERT_TRUE(thread) << name << ": the middleware did not run";
    EXPECT_EQ(*thread == f.ioThread, c.onIoThread) << name;
  }
}

TEST(ServerLanes, AnInlineHandlerThatThrowsPastTheMiddlewaresEndsItsConnectionAndNotTheServer) {
  LaneFixture f;
  auto res = f.Send("GET", "/inline-throws");
  EXPECT_FALSE(res) << "answered " << res->Status;
  // With one I/O thread, a second answer shows that the thread outlived the exception.
  auto after = f.Send("GET", "/inline");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Body, "inline");
}
