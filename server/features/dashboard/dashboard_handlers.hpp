// Handlers of the dashboard routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

void IndicatorCount(http::Context& ctx);
void PieCount(http::Context& ctx);
void LineChartCount(http::Context& ctx);
void AlertListCount(http::Context& ctx);

}  // namespace vorn::controller
