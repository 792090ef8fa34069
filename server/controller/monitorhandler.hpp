// Handlers of the monitoring-data routes: scrape targets and the PromQL proxy.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

void Targets(http::Context& ctx);
void Query(http::Context& ctx);
void QueryRange(http::Context& ctx);

}  // namespace vorn::controller
