#include "server/features/prometheus/prometheus_handlers.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "server/features/common/response.hpp"
#include "server/features/prometheus/targets.hpp"
#include "server/global/global.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/url.hpp"

namespace vorn::promside {
namespace {

// The upstream of a query: the Prometheus server with the path replaced and the query kept.
std::optional<http::ProxyTarget> upstream(http::Context& ctx, const std::string& prometheus, const char* path,
                                          const char* parseFailure) {
  // The parsed view refers into base.
  const std::string base = utils::url::Url{"http", prometheus, "", {}}.String();
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    std::string why = parsed.error().message();
    global::PostBlocking([parseFailure, why] { logger::Error(parseFailure, why.c_str()); });
    ctx.Status = 200;
    return std::nullopt;
  }
  std::string basePath = std::string(parsed->encoded_path());
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  return http::ProxyTarget{std::string(parsed->host_address()), parsed->has_port() ? std::string(parsed->port()) : "80",
                           basePath + "/" + path + (ctx.RawQuery.empty() ? "" : "?" + ctx.RawQuery)};
}

}  // namespace

void Targets(const promside::TargetsRepository& repo, http::Context& ctx) {
  auto doc = TargetsDocument(repo);
  if (!doc) {
    response::Fail(ctx, nullptr, doc.error().text());
    logger::Error("%s", doc.error().text().c_str());
    return;
  }
  ctx.Data(200, "application/json; charset=utf-8", std::move(*doc));
}

http::ProxyResolver Query(std::string prometheus) {
  return [prometheus](http::Context& ctx) { return upstream(ctx, prometheus, "api/v1/query", "监控数据query报错:%s"); };
}

http::ProxyResolver QueryRange(std::string prometheus) {
  return [prometheus](http::Context& ctx) {
    return upstream(ctx, prometheus, "api/v1/query_range", "监控数据query_range报错:%s");
  };
}

}  // namespace vorn::promside
