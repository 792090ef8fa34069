/*
 * Answers the scrape-target route and turns PromQL requests into proxy targets. The target
 * document is built whole before anything is sent, so a failed read gives an error answer and no
 * partial list. The two query resolvers split the configured address once, when they are created,
 * and each request then only adds its path and raw query.
 */
#include "server/features/prometheus/prometheus_handlers.hpp"

#include "server/features/common/response.hpp"
#include "server/features/prometheus/targets.hpp"
#include "server/global/global.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/url.hpp"

namespace vorn::promside {
namespace {

// The upstream of a query: the Prometheus server ("ip:port", split once) with the path replaced
// and the query kept; without a port, 80.
std::optional<http::ProxyTarget> upstream(http::Context& ctx, const Result<utils::url::HostPort>& prometheus,
                                          const char* path, const char* parseFailure) {
  if (!prometheus) {
    std::string why = prometheus.error().text();
    // The task copies the error text but only the pointer of parseFailure, which is also the log
    // format: pass a string literal with one %s.
    global::PostBlocking([parseFailure, why] { logger::Error(parseFailure, why.c_str()); });
    ctx.Status = 200;
    return std::nullopt;
  }
  return http::ProxyTarget{prometheus->Host, prometheus->HasPort ? prometheus->Port : "80",
                           std::string("/") + path + (ctx.RawQuery.empty() ? "" : "?" + ctx.RawQuery)};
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
  return [addr = utils::url::SplitHostPort(prometheus)](http::Context& ctx) {
    return upstream(ctx, addr, "api/v1/query", "监控数据query报错:%s");
  };
}

http::ProxyResolver QueryRange(std::string prometheus) {
  return [addr = utils::url::SplitHostPort(prometheus)](http::Context& ctx) {
    return upstream(ctx, addr, "api/v1/query_range", "监控数据query_range报错:%s");
  };
}

}  // namespace vorn::promside
