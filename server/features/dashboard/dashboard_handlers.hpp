// Handlers of the dashboard routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::service {
class DashboardService;
}

namespace vorn::controller {

void IndicatorCount(const service::DashboardService& dashboard, http::Context& ctx);
void PieCount(const service::DashboardService& dashboard, http::Context& ctx);
void LineChartCount(const service::DashboardService& dashboard, http::Context& ctx);
void AlertListCount(const service::DashboardService& dashboard, http::Context& ctx);
// GET /overview/handle_times?days=N
void HandleTimes(const service::DashboardService& dashboard, http::Context& ctx);

}  // namespace vorn::controller
