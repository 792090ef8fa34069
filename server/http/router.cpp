#include "server/http/router.hpp"

#include "server/utils/escape.hpp"
#include "server/utils/url.hpp"

namespace vorn::http {

void Router::Handle(std::string method, std::string path, Handler h, global::Lane lane) {
  if (lane != global::Lane::Local) lanes_[{method, path}] = lane;
  routes_[{std::move(method), std::move(path)}] = std::move(h);
}

void Router::Proxy(std::string method, std::string path, ProxyResolver r) {
  // The route also stands in the table, so that redirects and 404s treat it as any other.
  routes_[{method, path}] = [](Context& c) { c.Status = 502; };
  proxies_[{std::move(method), std::move(path)}] = std::move(r);
}

void Router::WebSocket(std::string path, WsRoute route) {
  // The route also stands in the table, so that redirects and 404s treat it as any other; a
  // request that reaches it there is not an upgrade.
  routes_[{"GET", path}] = [](Context& c) { c.Status = 400; };
  websockets_[std::move(path)] = std::move(route);
}

void Router::runChain(Context& ctx, const Handler& last) const {
  size_t index = 0;
  std::function<void()> next = [&]() {
    if (ctx.Aborted) return;
    if (index < middlewares_.size()) {
      const Middleware& m = middlewares_[index++];
      m(ctx, next);
    } else if (index++ == middlewares_.size()) {
      last(ctx);
    }
  };
  next();
}

void Router::Serve(Context& ctx) const {
  if (auto it = routes_.find({ctx.Method, ctx.Path}); it != routes_.end()) {
    ctx.Route = ctx.Path;
    runChain(ctx, it->second);
    return;
  }
  if (ctx.Method != "CONNECT" && ctx.Path != "/") {
    std::string alt = ctx.Path;
    if (!alt.empty() && alt.back() == '/') {
      alt.pop_back();
    } else {
      alt.push_back('/');
    }
    if (routes_.count({ctx.Method, alt})) {
      int code = ctx.Method == "GET" ? 301 : 307;
      std::string location = utils::url::PathEscape(alt) + (ctx.RawQuery.empty() ? "" : "?" + ctx.RawQuery);
      ctx.ResponseHeaders.Set("Location", location);
      if (ctx.Method == "GET" || ctx.Method == "HEAD") {
        ctx.Data(code, "text/html; charset=utf-8",
                 "<a href=\"" + utils::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
      } else {
        ctx.Status = code;
      }
      return;
    }
  }
  runChain(ctx, [](Context& c) { c.String(404, kNotFoundBody); });
}

}  // namespace vorn::http
