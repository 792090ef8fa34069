/*
 * Serves monitoring data in two ways: scrape targets come from the service layer, and PromQL
 * queries are forwarded to the Prometheus server named in the local configuration. Query and
 * QueryRange differ only in the upstream path and the log text. Both run proxy, which rebuilds the
 * request without connection-level headers, waits for the answer, and copies status, headers and
 * body into the context.
 */
#include "server/controller/monitorhandler.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "server/config/config.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/service/targets.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/response.hpp"
#include "server/utils/strings.hpp"

namespace vorn::controller {
namespace {

// Headers that belong to one connection and are not forwarded.
bool hopByHop(std::string_view name, const std::string& connectionHeader) {
  static const char* names[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                "Upgrade"};
  for (auto n : names)
    if (utils::EqualFold(name, n)) return true;
  // Connection can name further headers to drop: "close, X-Trace" removes X-Trace too. Empty
  // items, as after a trailing comma, are skipped.
  for (const auto& listed : utils::Split(connectionHeader, ","))
    if (!utils::TrimSpace(listed).empty() && utils::EqualFold(name, utils::TrimSpace(listed))) return true;
  return false;
}

// Passes the request on to Prometheus and its answer back unchanged.
void proxy(http::Context& ctx, const char* upstreamPath, const char* parseFailure) {
  auto local = config::LocalConf();
  std::string base = "http://" + (local ? local->MonitorServer.IP + ":" + local->MonitorServer.Port : std::string(":"));
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    logger::Error(parseFailure, parsed.error().message().c_str());
    ctx.Status = 200;
    return;
  }
  http::ClientRequest req;
  req.Method = ctx.Method;
  // The query string goes on undecoded, so its escapes reach Prometheus as the client wrote them:
  // query=up ends the URL with /api/v1/query?query=up.
  req.URL = base + "/" + upstreamPath + (ctx.RawQuery.empty() ? "" : "?" + ctx.RawQuery);
  req.Body = ctx.Body;
  req.Reuse = true;  // connections to Prometheus are kept for later requests
  req.Timeout = std::chrono::seconds(130);  // beyond Prometheus's own two-minute query limit
  req.ConnectTimeout = std::chrono::seconds(5);
  // Captures the flag itself, so the check needs no reference to ctx.
  auto flag = ctx.CancelFlag;
  req.Cancelled = [flag] { return flag->load(); };
  const std::string connection = ctx.RequestHeaders.Get("Connection");
  std::string forwardedFor;
  for (const auto& [name, value] : ctx.RequestHeaders.Fields()) {
    // Host and Content-Length describe the incoming request, and Expect has no use once the body
    // has been read.
    if (hopByHop(name, connection) || utils::EqualFold(name, "Host") || utils::EqualFold(name, "Content-Length") ||
        utils::EqualFold(name, "Expect")) {
      continue;
    }
    if (utils::EqualFold(name, "X-Forwarded-For")) {
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
      continue;
    }
    req.Headers.emplace_back(name, value);
  }
  // Repeated X-Forwarded-For fields were joined in order, and the direct peer goes last: "a" and
  // "b" from peer "c" become "a, b, c".
  if (!ctx.PeerAddress.empty()) forwardedFor += (forwardedFor.empty() ? "" : ", ") + ctx.PeerAddress;
  if (!forwardedFor.empty()) req.Headers.emplace_back("X-Forwarded-For", forwardedFor);

  auto res = http::Do(req);
  if (!res) {
    logger::Error("http: proxy error: %s", ctx.Cancelled() ? "context canceled" : res.error().text().c_str());
    ctx.Status = 502;
    // Clears headers and body, so the client gets a bare 502.
    ctx.ResponseHeaders = http::Headers();
    ctx.ResponseBody.clear();
    return;
  }
  ctx.Status = static_cast<int>(res->Status);
  std::string upstreamConnection;
  // Needs a pass of its own, because a header that Connection names may stand before it.
  for (const auto& [name, value] : res->Headers)
    if (utils::EqualFold(name, "Connection")) upstreamConnection = value;
  for (auto& [name, value] : res->Headers) {
    if (hopByHop(name, upstreamConnection) || utils::EqualFold(name, "Content-Length")) continue;
    ctx.ResponseHeaders.Add(name, value);
  }
  ctx.ResponseBody = std::move(res->Body);
}

}  // namespace

void Targets(http::Context& ctx) {
  std::vector<service::MonitorObject> groups;
  if (auto err = service::MonitorTargetsUpdate(groups)) {
    response::Fail(ctx, nullptr, err.text());
    logger::Error("%s", err.text().c_str());
    return;
  }
  // The target list is the whole body; only the failure path uses the response helper.
  ctx.Data(200, "application/json; charset=utf-8", utils::MarshalJSON(service::TargetsJSON(groups)));
}

void Query(http::Context& ctx) { proxy(ctx, "api/v1/query", "监控数据query报错:%s"); }

void QueryRange(http::Context& ctx) { proxy(ctx, "api/v1/query_range", "监控数据query_range报错:%s"); }

}  // namespace vorn::controller
