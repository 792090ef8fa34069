// Handlers of the monitoring-data routes: scrape targets and the PromQL proxy.
#pragma once

#include <optional>

#include "server/features/prometheus/targets_repository.hpp"
#include "server/http/router.hpp"

namespace vorn::promside {

void Targets(const promside::TargetsRepository& repo, http::Context& ctx);
// The PromQL proxy: where an instant or range query goes; the server passes it on unchanged.
// prometheus is its "ip:port".
http::ProxyResolver Query(std::string prometheus);
http::ProxyResolver QueryRange(std::string prometheus);

}  // namespace vorn::promside
