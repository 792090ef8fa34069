// Handlers of the dashboard routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::dashboard {
// A declaration is enough here, since the handlers take the service by reference; code that calls
// its methods needs the full class.
class DashboardService;
}

namespace vorn::dashboard {

void IndicatorCount(const DashboardService& dashboard, http::Context& ctx);
void PieCount(const DashboardService& dashboard, http::Context& ctx);
// An empty start or end gets the failure envelope.
void LineChartCount(const DashboardService& dashboard, http::Context& ctx);
void AlertListCount(const DashboardService& dashboard, http::Context& ctx);
// GET /overview/handle_times?days=N
void HandleTimes(const DashboardService& dashboard, http::Context& ctx);

}  // namespace vorn::dashboard
