// Exact-match routing with a middleware chain, trailing-slash redirects and plain 404s.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/http/context.hpp"

namespace vorn::http {

// A middleware runs around the rest of the chain; it calls next() to go on.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

class Router {
 public:
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }
  void Handle(std::string method, std::string path, Handler h);
  void GET(std::string path, Handler h) { Handle("GET", std::move(path), std::move(h)); }
  void POST(std::string path, Handler h) { Handle("POST", std::move(path), std::move(h)); }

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
  std::vector<Middleware> middlewares_;
};

inline constexpr const char* kNotFoundBody = "404 page not found";

}  // namespace vorn::http
