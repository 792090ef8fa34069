#include "server/features/dashboard/dashboard_handlers.hpp"

#include <boost/json.hpp>

#include "server/features/common/response.hpp"
#include "server/features/dashboard/overview.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {
namespace json = boost::json;

namespace {

json::value counts(const std::vector<dao::AlertCount>& list) {
  json::array a;
  for (const auto& c : list) a.push_back(json::object{{"name", c.Name}, {"value", c.Count}});
  return a;
}

}  // namespace

void IndicatorCount(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  int64_t monthSum = 0, monitored = 0, up = 0, unprocessed = 0;
  if (auto sum = service::CurrentMonthAlertsSum(token)) {
    monthSum = *sum;
  } else {
    logger::Error("未获取到本月告警数目：%s", sum.error().text().c_str());
  }
  if (auto err = service::GetMonitorState(token, monitored, up)) {
    logger::Error("未获取到在线/监控机器统计：%s", err.text().c_str());
    monitored = up = 0;
  }
  if (auto err = service::UnprocessedAlerts(token, unprocessed)) {
    logger::Error("未获取到未处理告警统计：%s", err.text().c_str());
  }
  json::object data;
  data["currentMonthSum"] = monthSum;
  data["monitorSum"] = monitored;
  data["upSum"] = up;
  data["unProcess"] = unprocessed;
  response::Success(ctx, data, "获取到概览信息");
}

void PieCount(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  json::value level = nullptr, metric = nullptr;
  if (auto l = service::CurrentMonthAlertsSumByLevel(token)) {
    level = counts(*l);
  } else {
    logger::Error("未获取到告警级别分布：%s", l.error().text().c_str());
  }
  if (auto m = service::CurrentMonthAlertsSumByMetric(token)) {
    metric = counts(*m);
  } else {
    logger::Error("未获取到告警指标分布：%s", m.error().text().c_str());
  }
  json::object data;
  data["metric"] = std::move(metric);
  data["level"] = std::move(level);
  response::Success(ctx, data, "获取到监控概览饼图数据");
}

void LineChartCount(http::Context& ctx) {
  auto series = service::CurrentMonthAlertsLineChartByLevel(service::TokenOf(ctx), ctx.Query("start"), ctx.Query("end"));
  if (!series) return response::Fail(ctx, nullptr, "未获取到告警级别趋势分布：" + series.error().text());
  json::array out;
  for (const auto& g : *series) {
    json::array points;
    for (const auto& [day, count] : g.Data) points.push_back(json::array{day, count});
    out.push_back(json::object{{"name", g.Name}, {"data", std::move(points)}});
  }
  response::Success(ctx, out, "获取监控概览折线图数据");
}

void AlertListCount(http::Context& ctx) {
  std::vector<model::Alert> firing, waiting, handled;
  if (auto err = service::AlertStateCount(service::TokenOf(ctx), firing, waiting, handled)) {
    return response::Fail(ctx, nullptr, err.text());
  }
  json::object data;
  data["alert"] = model::ToJSONList(firing);
  data["confirm"] = model::ToJSONList(waiting);
  data["complete"] = model::ToJSONList(handled);
  response::Success(ctx, data, "获取到各状态告警列表统计");
}

}  // namespace vorn::controller
