// Exact-match routing with a middleware chain, trailing-slash redirects and plain 404s.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/global/global.hpp"
#include "server/http/context.hpp"
#include "server/http/websocket.hpp"
#include "server/utils/timeouts.hpp"

namespace vorn::http {

// Where a proxied request goes: host, port and the request target (path and query), and how
// long the connection and then the exchange may take.
struct ProxyTarget {
  std::string Host;
  std::string Port;
  std::string Target;
  std::chrono::milliseconds ConnectTimeout{timeouts::kHttpConnect};
  std::chrono::milliseconds Timeout{timeouts::kProxyExchange};
};
// Decides the upstream of a proxied request. Runs on an I/O thread: it must not block. No value
// means the request is answered as the context stands (the resolver has logged why).
using ProxyResolver = std::function<std::optional<ProxyTarget>(Context&)>;

// A middleware runs around the rest of the chain; it calls next() to go on.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

// Route tables are keyed by (method, path) and looked up with views of the request's strings,
// so that a lookup copies nothing.
struct RouteKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    using View = std::pair<std::string_view, std::string_view>;
    return View(a.first, a.second) < View(b.first, b.second);
  }
};
template <class T>
using RouteTable = std::map<std::pair<std::string, std::string>, T, RouteKeyLess>;

class Router {
 public:
  // A middleware runs around every handler and around the router's own 404: on the I/O thread
  // for the requests answered there (see global::Lane::Inline), so it must never block.
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }
  // A route and the lane its handler runs on: Remote for handlers that call the gateway, other
  // instances or Prometheus, Local for those that need only the database and Redis, Inline for
  // those that only read memory (answered on the I/O thread).
  void Handle(std::string method, std::string path, Handler h, global::Lane lane = global::Lane::Local);
  void GET(std::string path, Handler h, global::Lane lane = global::Lane::Local) {
    Handle("GET", std::move(path), std::move(h), lane);
  }
  void POST(std::string path, Handler h, global::Lane lane = global::Lane::Local) {
    Handle("POST", std::move(path), std::move(h), lane);
  }
  // The lane of the request's route; a request that matches no route gets the router's own
  // answer (a 404 through the middlewares, or a redirect), which blocks nowhere: Inline.
  global::Lane LaneOf(std::string_view method, std::string_view path) const {
    auto it = routes_.find(Key(method, path));
    return it == routes_.end() ? global::Lane::Inline : it->second.lane;
  }
  // A route whose requests the server passes on to an upstream HTTP server asynchronously,
  // without a worker thread; the answer goes back unchanged and the request is logged as any.
  void Proxy(std::string method, std::string path, ProxyResolver r);
  const ProxyResolver* FindProxy(std::string_view method, std::string_view path) const {
    auto it = proxies_.find(Key(method, path));
    return it == proxies_.end() ? nullptr : &it->second;
  }
  // A GET route whose requests the server upgrades to WebSocket connections.
  void WebSocket(std::string path, WsRoute route);
  const WsRoute* FindWebSocket(std::string_view method, std::string_view path) const {
    if (method != "GET") return nullptr;
    auto it = websockets_.find(path);
    return it == websockets_.end() ? nullptr : &it->second;
  }
  bool HasWebSockets() const { return !websockets_.empty(); }

  // Routes the request and fills in the answer. Unknown paths and wrong methods get the
  // plain 404 through the middlewares; a path that differs from a route only by a trailing
  // slash is redirected (301 for GET, 307 otherwise).
  void Serve(Context& ctx) const;

  bool HasRoute(std::string_view method, std::string_view path) const {
    return routes_.count(Key(method, path)) != 0;
  }

 private:
  struct Route {
    Handler handler;
    global::Lane lane;
  };
  static std::pair<std::string_view, std::string_view> Key(std::string_view method, std::string_view path) {
    return {method, path};
  }
  void runChain(Context& ctx, const Handler& last) const;

  RouteTable<Route> routes_;
  std::vector<Middleware> middlewares_;
  RouteTable<ProxyResolver> proxies_;
  std::map<std::string, WsRoute, std::less<>> websockets_;
};

inline constexpr const char* kNotFoundBody = "404 page not found";

}  // namespace vorn::http
