// Exact-match routing with a middleware chain, trailing-slash redirects and plain 404s.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/global/global.hpp"
#include "server/http/context.hpp"
#include "server/http/websocket.hpp"

namespace vorn::http {

// Where a proxied request goes: host, port and the request target (path and query), and how
// long the connection and then the exchange may take.
struct ProxyTarget {
  std::string Host;
  std::string Port;
  std::string Target;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds Timeout{130000};  // beyond Prometheus's two-minute query limit
};
// Decides the upstream of a proxied request. Runs on an I/O thread: it must not block. No value
// means the request is answered as the context stands (the resolver has logged why).
using ProxyResolver = std::function<std::optional<ProxyTarget>(Context&)>;

// A middleware runs around the rest of the chain; it calls next() to go on.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

class Router {
 public:
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }
  // A route and the worker lane its handler runs on: Remote for handlers that call the
  // gateway, other instances or Prometheus, Local for those that need only the database and
  // Redis (and for every request that matches no route).
  void Handle(std::string method, std::string path, Handler h, global::Lane lane = global::Lane::Local);
  void GET(std::string path, Handler h, global::Lane lane = global::Lane::Local) {
    Handle("GET", std::move(path), std::move(h), lane);
  }
  void POST(std::string path, Handler h, global::Lane lane = global::Lane::Local) {
    Handle("POST", std::move(path), std::move(h), lane);
  }
  global::Lane LaneOf(const std::string& method, const std::string& path) const {
    auto it = lanes_.find({method, path});
    return it == lanes_.end() ? global::Lane::Local : it->second;
  }
  // A route whose requests the server passes on to an upstream HTTP server asynchronously,
  // without a worker thread; the answer goes back unchanged and the request is logged as any.
  void Proxy(std::string method, std::string path, ProxyResolver r);
  const ProxyResolver* FindProxy(const std::string& method, const std::string& path) const {
    auto it = proxies_.find({method, path});
    return it == proxies_.end() ? nullptr : &it->second;
  }
  // A GET route whose requests the server upgrades to WebSocket connections.
  void WebSocket(std::string path, WsRoute route);
  const WsRoute* FindWebSocket(const std::string& method, const std::string& path) const {
    if (method != "GET") return nullptr;
    auto it = websockets_.find(path);
    return it == websockets_.end() ? nullptr : &it->second;
  }

  // Routes the request and fills in the answer. Unknown paths and wrong methods get the
  // plain 404 through the middlewares; a path that differs from a route only by a trailing
  // slash is redirected (301 for GET, 307 otherwise).
  void Serve(Context& ctx) const;

  bool HasRoute(const std::string& method, const std::string& path) const {
    return routes_.count({method, path}) != 0;
  }

 private:
  void runChain(Context& ctx, const Handler& last) const;

  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, global::Lane> lanes_;
  std::vector<Middleware> middlewares_;
  std::map<std::pair<std::string, std::string>, ProxyResolver> proxies_;
  std::map<std::string, WsRoute> websockets_;
};

inline constexpr const char* kNotFoundBody = "404 page not found";

}  // namespace vorn::http
