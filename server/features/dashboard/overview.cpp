/*
 * Computes the dashboard's figures for one caller. The calls that take a token first look up the
 * monitored addresses visible to it and pass that list to the repository or to Prometheus, so the
 * figures cover just those hosts. Counts and Distributions log a failed figure and answer with the
 * rest; the line chart, the state lists and the handling times return the first error instead.
 */
#include "server/features/dashboard/overview.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "server/logger/logger.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/rules/rules.hpp"
#include "server/http/client.hpp"
#include "server/model/foreign.hpp"
#include "server/model/json.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::dashboard {

Result<int64_t> DashboardService::CurrentMonthAlertsSum(const std::vector<std::string>& ips) const {
  return repo_.CurrentMonthAlertsCount(ips);
}

// Counts the returned series whose instance lies on one of the addresses. It counts series, not
// hosts: two targets on one host add 2. The sample value is not read, so the expression itself
// must drop unwanted series, as ==1 does in PromQL.
Result<int64_t> DashboardService::upState(const std::string& expression, const std::vector<std::string>& ips) const {
  http::ClientRequest req;
  req.URL = utils::url::Url{"http", prometheus_, "/api/v1/query", {{"query", expression}}}.String();
  req.Timeout = queryTimeout_;  // the count must not wait on a Prometheus that does not answer
  auto res = http::Do(req);
  if (!res) return res.error();
  auto answer = model::Unmarshal<model::PromQueryAnswer>(res->Body);
  if (!answer) return vorn::Error("decoding the query answer: " + answer.error().text());
  if (answer->status != "success") return int64_t{0};
  std::unordered_set<std::string> set(ips.begin(), ips.end());
  int64_t n = 0;
  for (const auto& r : answer->data.result) {
    const auto& instance = r.metric.instance;
    if (instance && set.count(std::string(utils::url::HostOf(*instance)))) ++n;
  }
  return n;
}

// group='' also matches targets without a group label. With 7 up and 2 down the result is 9
// monitored and 7 up.
Result<MonitorState> DashboardService::GetMonitorState(const std::vector<std::string>& ips) const {
  auto u = upState("up{group=''}==1", ips);
  if (!u) return u.error();
  auto d = upState("up{group=''}==0", ips);
  if (!d) return d.error();
  return MonitorState{*u + *d, *u};
}

// Adds the open occurrences to the ended ones still waiting; the end time is empty in the first
// and set in the second, so none counts twice. If the second read fails, the first count is still
// returned, with the failure in WaitingError.
Result<Unprocessed> DashboardService::UnprocessedAlerts(const std::vector<std::string>& ips) const {
  auto open = repo_.QueryFiringCount(0, ips);
  if (!open) return open.error();
  Unprocessed out;
  out.Count = static_cast<int64_t>(open->size());
  auto waiting = repo_.QueryWaitProcessCount(0, ips);
  if (!waiting) {
    out.WaitingError = waiting.error();
    return out;
  }
  out.Count += static_cast<int64_t>(waiting->size());
  return out;
}

Result<std::vector<dashboard::AlertCount>> DashboardService::CurrentMonthAlertsSumByMetric(const std::vector<std::string>& ips) const {
  return repo_.CurrentMonthAlertsCountByMetric(ips);
}

Result<std::vector<dashboard::AlertCount>> DashboardService::CurrentMonthAlertsSumByLevel(const std::vector<std::string>& ips) const {
  return repo_.CurrentMonthAlertsCountByLevel(ips);
}

// Turns rows of day, level and count into one series per level. Levels outside SeverityWords are
// summed per day into 其他: info 2 and an empty level 1 on one day give a point of 3. A day without
// a row gets no point, not a zero.
std::vector<AlertGroup> jsonToFormat(const std::vector<dashboard::AlertLine>& rows) {
  const auto& words = rules::SeverityWords();
  std::vector<dashboard::AlertLine> kept;
  std::map<std::string, int64_t> others;  // day -> sum of the other levels
  for (const auto& r : rows) {
    if (std::find(words.begin(), words.end(), r.Name) != words.end()) {
      kept.push_back(r);
    } else {
      others[r.Date] += r.Count;
    }
  }
  // Appended after the named levels. The map yields the days in text order, which for YYYY-MM-DD
  // is time order.
  for (const auto& [day, sum] : others) kept.push_back(dashboard::AlertLine{day, "其他", sum});
  std::vector<AlertGroup> series;
  for (const auto& r : kept) {
    auto point = std::make_pair(utils::ShanghaiTimeToUnixMillis(r.Date), r.Count);
    auto it = std::find_if(series.begin(), series.end(), [&](const AlertGroup& g) { return g.Name == r.Name; });
    if (it == series.end()) {
      series.push_back(AlertGroup{r.Name, {point}});
    } else {
      it->Data.push_back(point);
    }
  }
  return series;
}

Result<std::vector<AlertGroup>> DashboardService::CurrentMonthAlertsLineChartByLevel(const std::string& token,
                                                                                     const std::string& start,
                                                                                     const std::string& end) const {
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  if (start.empty() || end.empty()) return vorn::Error("请检查时间戳是否正确");
  auto from = utils::UnixTimeToShanghai(start);
  if (!from) return from.error();
  auto to = utils::UnixTimeToShanghai(end);
  if (!to) return to.error();
  auto tp = [](const utils::ZonedTime& z) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(z.UnixMillis));
  };
  auto rows = repo_.CurrentMonthAlertsLineChartByLevel(tp(*from), tp(*to), *ips);
  if (!rows) return rows.error();
  return jsonToFormat(*rows);
}

Result<model::AlertStateLists> DashboardService::AlertStateCount(const std::string& token) const {
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  // At most six records of each state. One failed read fails the whole answer, so the lists are
  // filled only after all three succeeded.
  auto f = repo_.QueryFiringCount(6, *ips);
  if (!f) return f.error();
  auto w = repo_.QueryWaitProcessCount(6, *ips);
  if (!w) return w.error();
  auto h = repo_.QueryCompletedCount(6, *ips);
  if (!h) return h.error();
  model::AlertStateLists out;
  out.Firing = std::move(*f);
  out.Waiting = std::move(*w);
  out.Handled = std::move(*h);
  return out;
}

Result<model::HandleTimes> DashboardService::HandleTimes(const std::string& token, int days) const {
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  auto rows = repo_.HandleTimes(*ips, days, utils::HostZone());
  if (!rows) return rows.error();
  auto durations = [](const dashboard::DurationStats& d) { return model::Durations{d.Count, d.Median, d.P90}; };
  model::HandleTimes out;
  for (const auto& row : *rows) {
    model::HandleTimesOf times{durations(row.Confirm), durations(row.Complete)};
    // The flag, not the level, picks the total: occurrences with an empty level have a row of
    // their own, which goes to BySeverity under the empty key.
    if (row.Total) {
      out.All = times;
    } else {
      out.BySeverity[row.Level] = times;
    }
  }
  return out;
}

namespace {

std::vector<model::NameCount> counts(const std::vector<dashboard::AlertCount>& list) {
  std::vector<model::NameCount> out;
  for (const auto& c : list) out.push_back(model::NameCount{c.Name, c.Count});
  return out;
}

// A figure over the visible addresses, or the error of asking for them.
template <class F>
auto over(const Result<std::vector<std::string>>& ips, F figure) -> decltype(figure(*ips)) {
  // Without addresses the figure is not computed; the error is returned in the figure's own Result
  // type, so the caller handles both failures in one branch.
  if (!ips) return ips.error();
  return figure(*ips);
}

}  // namespace

// The caller's hosts are asked for once and shared by the figures: a gateway that does not
// answer costs one time-out, not one per figure.
model::OverviewCounts DashboardService::Counts(const std::string& token) const {
  model::OverviewCounts data;
  const auto ips = hosts_.VisibleMonitoredAddresses(token);
  // Each figure stands alone: a failure is logged and leaves its fields at their defaults while
  // the others are still filled. If the address lookup failed, each of the three logs that error.
  if (auto sum = over(ips, [&](const auto& v) { return CurrentMonthAlertsSum(v); })) {
    data.CurrentMonthSum = *sum;
  } else {
    logger::Error("未获取到本月告警数目：%s", sum.error().text().c_str());
  }
  if (auto state = over(ips, [&](const auto& v) { return GetMonitorState(v); })) {
    data.MonitorSum = state->Monitored;
    data.UpSum = state->Up;
  } else {
    logger::Error("未获取到在线/监控机器统计：%s", state.error().text().c_str());
  }
  auto unprocessed = over(ips, [&](const auto& v) { return UnprocessedAlerts(v); });
  if (!unprocessed) {
    logger::Error("未获取到未处理告警统计：%s", unprocessed.error().text().c_str());
  } else {
    data.UnProcess = unprocessed->Count;
    // The open occurrences are already counted in data; only the waiting ones are absent from it.
    if (unprocessed->WaitingError) logger::Error("未获取到未处理告警统计：%s", unprocessed->WaitingError.text().c_str());
  }
  return data;
}

// Works like Counts, with one address lookup for both figures; a list that could not be read stays
// as PieCounts starts it.
model::PieCounts DashboardService::Distributions(const std::string& token) const {
  model::PieCounts data;
  const auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (auto l = over(ips, [&](const auto& v) { return CurrentMonthAlertsSumByLevel(v); })) {
    data.Level = counts(*l);
  } else {
    logger::Error("未获取到告警级别分布：%s", l.error().text().c_str());
  }
  if (auto m = over(ips, [&](const auto& v) { return CurrentMonthAlertsSumByMetric(v); })) {
    data.Metric = counts(*m);
  } else {
    logger::Error("未获取到告警指标分布：%s", m.error().text().c_str());
  }
  return data;
}

}  // namespace vorn::dashboard
