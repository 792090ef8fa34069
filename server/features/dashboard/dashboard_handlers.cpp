/*
 * Answers the dashboard routes. Each handler takes the caller's token from the request, asks
 * DashboardService for figures and sends them as JSON in a success envelope; where the service
 * returns a Result, its error text goes out in a failure envelope with null data.
 */
#include "server/features/dashboard/dashboard_handlers.hpp"

#include <boost/json/value.hpp>

#include "server/features/common/response.hpp"
#include "server/features/dashboard/overview.hpp"
#include "server/gateway/gateway.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"

namespace vorn::dashboard {

// Counts has no error to pass on: a figure that could not be read is logged by the service and
// keeps its default, so this handler has no failure branch.
void IndicatorCount(const DashboardService& dashboard, http::Context& ctx) {
  response::Success(ctx, model::ToJSON(dashboard.Counts(service::TokenOf(ctx))), "获取到概览信息");
}

void PieCount(const DashboardService& dashboard, http::Context& ctx) {
  response::Success(ctx, model::ToJSON(dashboard.Distributions(service::TokenOf(ctx))), "获取到监控概览饼图数据");
}

void LineChartCount(const DashboardService& dashboard, http::Context& ctx) {
  auto series = dashboard.CurrentMonthAlertsLineChartByLevel(service::TokenOf(ctx), ctx.Query("start"), ctx.Query("end"));
  if (!series) return response::Fail(ctx, nullptr, "未获取到告警级别趋势分布：" + series.error().text());
  response::Success(ctx, model::ToJSONList(*series), "获取监控概览折线图数据");
}

void AlertListCount(const DashboardService& dashboard, http::Context& ctx) {
  auto lists = dashboard.AlertStateCount(service::TokenOf(ctx));
  if (!lists) return response::Fail(ctx, nullptr, lists.error().text());
  response::Success(ctx, model::ToJSON(*lists), "获取到各状态告警列表统计");
}

void HandleTimes(const DashboardService& dashboard, http::Context& ctx) {
  // A missing days reaches HandleTimeDays as nullopt and not as an empty text, so the two can be
  // told apart. A refused value ends here, before the service is asked.
  auto days = HandleTimeDays(ctx.HasQuery("days") ? std::optional(ctx.Query("days")) : std::nullopt);
  if (!days) return response::Fail(ctx, nullptr, days.error().text());
  auto times = dashboard.HandleTimes(service::TokenOf(ctx), *days);
  if (!times) return response::Fail(ctx, nullptr, times.error().text());
  response::Success(ctx, model::ToJSON(*times), "获取处理时长成功");
}

}  // namespace vorn::dashboard
