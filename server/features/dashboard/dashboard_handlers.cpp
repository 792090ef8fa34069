#include "server/features/dashboard/dashboard_handlers.hpp"

#include <boost/json/value.hpp>

#include "server/features/common/response.hpp"
#include "server/features/dashboard/overview.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {

namespace {

std::vector<model::NameCount> counts(const std::vector<dao::AlertCount>& list) {
  std::vector<model::NameCount> out;
  for (const auto& c : list) out.push_back(model::NameCount{c.Name, c.Count});
  return out;
}

}  // namespace

void IndicatorCount(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  model::OverviewCounts data;
  if (auto sum = service::CurrentMonthAlertsSum(token)) {
    data.CurrentMonthSum = *sum;
  } else {
    logger::Error("未获取到本月告警数目：%s", sum.error().text().c_str());
  }
  if (auto state = service::GetMonitorState(token)) {
    data.MonitorSum = state->Monitored;
    data.UpSum = state->Up;
  } else {
    logger::Error("未获取到在线/监控机器统计：%s", state.error().text().c_str());
  }
  auto unprocessed = service::UnprocessedAlerts(token);
  if (!unprocessed) {
    logger::Error("未获取到未处理告警统计：%s", unprocessed.error().text().c_str());
  } else {
    data.UnProcess = unprocessed->Count;
    if (unprocessed->WaitingError) logger::Error("未获取到未处理告警统计：%s", unprocessed->WaitingError.text().c_str());
  }
  response::Success(ctx, model::ToJSON(data), "获取到概览信息");
}

void PieCount(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  model::PieCounts data;
  if (auto l = service::CurrentMonthAlertsSumByLevel(token)) {
    data.Level = counts(*l);
  } else {
    logger::Error("未获取到告警级别分布：%s", l.error().text().c_str());
  }
  if (auto m = service::CurrentMonthAlertsSumByMetric(token)) {
    data.Metric = counts(*m);
  } else {
    logger::Error("未获取到告警指标分布：%s", m.error().text().c_str());
  }
  response::Success(ctx, model::ToJSON(data), "获取到监控概览饼图数据");
}

void LineChartCount(http::Context& ctx) {
  auto series = service::CurrentMonthAlertsLineChartByLevel(service::TokenOf(ctx), ctx.Query("start"), ctx.Query("end"));
  if (!series) return response::Fail(ctx, nullptr, "未获取到告警级别趋势分布：" + series.error().text());
  response::Success(ctx, model::ToJSONList(*series), "获取监控概览折线图数据");
}

void AlertListCount(http::Context& ctx) {
  auto lists = service::AlertStateCount(service::TokenOf(ctx));
  if (!lists) return response::Fail(ctx, nullptr, lists.error().text());
  response::Success(ctx, model::ToJSON(*lists), "获取到各状态告警列表统计");
}

}  // namespace vorn::controller
