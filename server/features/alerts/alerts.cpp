#include "server/features/alerts/alerts.hpp"

#include <unordered_set>

#include "server/features/hosts/hosts.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::service {
namespace {

dao::AlertState stateOf(const std::string& s) {
  if (s == "活跃") return dao::AlertState::Firing;
  if (s == "待处理") return dao::AlertState::Waiting;
  if (s == "已处理") return dao::AlertState::Completed;
  return dao::AlertState::All;
}

std::vector<model::Alert> keepAddresses(const std::vector<model::Alert>& alerts, const std::vector<std::string>& ips) {
  std::unordered_set<std::string> set(ips.begin(), ips.end());
  std::vector<model::Alert> out;
  for (const auto& a : alerts)
    if (set.count(a.IP)) out.push_back(a);
  return out;
}

vorn::Error searchRepository(const std::string& alertState, const dao::AlertFilter& f, std::vector<model::Alert>& rows,
                             int64_t& total) {
  switch (stateOf(alertState)) {
    case dao::AlertState::Firing: return dao::SearchAlertsFiring(f, rows, total);
    case dao::AlertState::Waiting: return dao::SearchAlertsWaitProcess(f, rows, total);
    case dao::AlertState::Completed: return dao::SearchAlertsCompleted(f, rows, total);
    default: return dao::SearchAlerts(f, rows, total);
  }
}

}  // namespace

Result<std::vector<model::Alert>> getAlertsWithPermissions(const std::string& token,
                                                           const std::vector<model::Alert>& alerts) {
  logger::Debug("getAlertsWithPermissions called with %zu alerts", alerts.size());
  auto ips = VisibleMonitoredAddresses(token);
  if (!ips) {
    logger::Error("MonitorHostAll failed in getAlertsWithPermissions: %s", ips.error().text().c_str());
    return ips.error();
  }
  logger::Debug("MonitorHostAll returned %zu hosts", ips->size());
  logger::Debug("Built hostMap with %zu entries", std::unordered_set<std::string>(ips->begin(), ips->end()).size());
  auto kept = keepAddresses(alerts, *ips);
  logger::Debug("Filtered alerts: %zu matching alerts out of %zu total", kept.size(), alerts.size());
  return kept;
}

vorn::Error QueryAlerts(const std::string& token, std::vector<model::Alert>& rows, int64_t& total) {
  rows.clear();
  total = 0;
  std::vector<model::Alert> all;
  int64_t n = 0;
  if (auto err = dao::QueryAlerts(all, n)) {
    logger::Error("dao.QueryAlerts failed: %s", err.text().c_str());
    return err;
  }
  logger::Debug("dao.QueryAlerts returned %zu alerts (total: %lld)", all.size(), static_cast<long long>(n));
  auto kept = getAlertsWithPermissions(token, all);
  if (!kept) {
    logger::Error("getAlertsWithPermissions failed: %s", kept.error().text().c_str());
    return kept.error();
  }
  logger::Debug("getAlertsWithPermissions returned %zu alerts after filtering", kept->size());
  rows = std::move(*kept);
  total = static_cast<int64_t>(rows.size());
  return {};
}

vorn::Error SearchAlerts(const std::string& token, const std::string& alertState, const dao::AlertFilter& f,
                         std::vector<model::Alert>& rows, int64_t& total) {
  rows.clear();
  total = 0;
  std::vector<model::Alert> found;
  int64_t n = 0;
  if (auto err = searchRepository(alertState, f, found, n)) return err;
  auto kept = getAlertsWithPermissions(token, found);
  if (!kept) return kept.error();
  rows = std::move(*kept);
  total = static_cast<int64_t>(rows.size());
  return {};
}

vorn::Error UpdateHandleState(int64_t id, const std::string& state) {
  model::Alert change;
  if (state == model::kStateConfirmed) {
    change.HandleState = state;
    change.ConfirmTime = utils::LocalNowText();
  } else if (state == model::kStateCompleted) {
    change.HandleState = state;
    change.CompleteTime = utils::LocalNowText();
  } else {
    return {};
  }
  return dao::UpdateHandleState(id, change);
}

Result<AlertListAnswer> ListAlertsFiltered(const std::vector<std::string>& ips, const AlertListRequest& req) {
  std::vector<model::Alert> found;
  int64_t n = 0;
  auto err = req.Search ? searchRepository(req.AlertState, req.Filter, found, n) : dao::QueryAlerts(found, n);
  if (err) return err;
  AlertListAnswer out;
  out.Rows = keepAddresses(found, ips);
  out.Total = static_cast<int64_t>(out.Rows.size());
  out.Q = req.Q;
  if (!req.Paged) return out;
  auto page = utils::DataPaging(out.Q, out.Rows, out.Total);
  if (!page) {
    out.Rows.clear();
    out.PagingError = page.error();
    return out;
  }
  out.Rows = std::move(*page);
  return out;
}

Result<AlertListAnswer> ListAlerts(const std::vector<std::string>& ips, const AlertListRequest& req) {
  dao::VisibleAlerts q;
  q.Search = req.Search;
  q.State = stateOf(req.AlertState);
  q.Filter = req.Filter;
  q.IPs = ips;
  AlertListAnswer out;
  out.Q = req.Q;
  if (!req.Paged) {
    auto rows = dao::PageVisibleAlerts(q, -1, 0);
    if (!rows) return rows.error();
    out.Rows = std::move(*rows);
    out.Total = static_cast<int64_t>(out.Rows.size());
    logger::Debug("alert list: %lld visible alerts", static_cast<long long>(out.Total));
    return out;
  }
  auto total = dao::CountVisibleAlerts(q);
  if (!total) return total.error();
  out.Total = *total;
  // The page DataPaging would cut from the whole list, without reading the whole list.
  auto window = utils::PageWindow(out.Q, out.Total);
  if (!window) {
    out.PagingError = window.error();
    return out;
  }
  auto rows = dao::PageVisibleAlerts(q, window->Limit, window->Offset);
  if (!rows) return rows.error();
  out.Rows = std::move(*rows);
  logger::Debug("alert list: page of %zu out of %lld visible alerts", out.Rows.size(), static_cast<long long>(out.Total));
  return out;
}

}  // namespace vorn::service
