#include "server/http/router.hpp"

#include <cstring>
#include <functional>

#include "server/http/middleware.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/url.hpp"

namespace vorn::http {

void Router::Handle(std::string method, std::string path, Handler h, global::Lane lane) {
  routes_[{std::move(method), std::move(path)}] = Route{std::move(h), lane};
}

void Router::Proxy(std::string method, std::string path, ProxyResolver r) {
  // The route also stands in the table, so that redirects and 404s treat it as any other.
  routes_[{method, path}] = Route{[](Context& c) { c.Status = 502; }, global::Lane::Local};
  proxies_[{std::move(method), std::move(path)}] = std::move(r);
}

void Router::WebSocket(std::string path, WsRoute route) {
  // The route also stands in the table, so that redirects and 404s treat it as any other; a
  // request that reaches it there is not an upgrade.
  routes_[{"GET", path}] = Route{[](Context& c) { c.Status = 400; }, global::Lane::Local};
  websockets_[std::move(path)] = std::move(route);
}

void Router::runChain(Context& ctx, const Handler& last) const {
  size_t index = 0;
  std::function<void()> next;
  auto step = [&]() {
    if (ctx.Aborted) return;
    if (index < middlewares_.size()) {
      const Middleware& m = middlewares_[index++];
      m(ctx, next);
    } else if (index++ == middlewares_.size()) {
      last(ctx);
    }
  };
  next = std::ref(step);  // held in place: the chain allocates nothing
  next();
}

void Router::Serve(Context& ctx) const {
  if (auto it = routes_.find(Key(ctx.Method, ctx.Path)); it != routes_.end()) {
    ctx.Route = ctx.Path;
    runChain(ctx, it->second.handler);
    return;
  }
  if (ctx.Method != "CONNECT" && ctx.Path != "/") {
    // The path with its trailing slash toggled; built on the stack unless it is long.
    const std::string_view path = ctx.Path;
    char shortAlt[256];
    std::string longAlt;
    std::string_view alt;
    if (!path.empty() && path.back() == '/') {
      alt = path.substr(0, path.size() - 1);
    } else if (path.size() < sizeof shortAlt) {
      std::memcpy(shortAlt, path.data(), path.size());
      shortAlt[path.size()] = '/';
      alt = std::string_view(shortAlt, path.size() + 1);
    } else {
      longAlt = std::string(path) + '/';
      alt = longAlt;
    }
    if (routes_.count(Key(ctx.Method, alt))) {
      int code = ctx.Method == "GET" ? 301 : 307;
      std::string location = utils::url::PathEscape(alt) + (ctx.RawQuery.empty() ? "" : "?" + ctx.RawQuery);
      ctx.ResponseHeaders.Set("Location", location);
      if (ctx.Method == "GET" || ctx.Method == "HEAD") {
        ctx.Data(code, "text/html; charset=utf-8",
                 "<a href=\"" + utils::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
      } else {
        ctx.Status = code;
      }
      // The redirect goes round the middlewares (it is not logged), yet it is an answer.
      CountRequest(ctx, std::chrono::steady_clock::now() - ctx.Start);
      return;
    }
  }
  runChain(ctx, [](Context& c) { c.String(404, kNotFoundBody); });
}

}  // namespace vorn::http
