// Handlers of the monitoring-data routes: scrape targets and the PromQL proxy.
#pragma once

#include <optional>

#include "server/http/router.hpp"

namespace vorn::controller {

void Targets(http::Context& ctx);
// The PromQL proxy: where an instant or range query goes; the server passes it on unchanged.
std::optional<http::ProxyTarget> Query(http::Context& ctx);
std::optional<http::ProxyTarget> QueryRange(http::Context& ctx);

}  // namespace vorn::controller
