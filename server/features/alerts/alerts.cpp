/*
 * Answers the alert list and the counts per handle state for the addresses a token may see, and
 * records when alerts are confirmed or completed. Both reads first turn the token into addresses
 * and pass these to the repository, so the filtering happens in the database. A state change
 * writes one alert at a time and then tells the silencer only about the ids whose write succeeded.
 */
#include "server/features/alerts/alerts.hpp"

#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/silences.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/global/services.hpp"
#include "server/logger/logger.hpp"

namespace vorn::alerts {
namespace {

// These are the search words of a request, not the stored states: "已处理" selects rows stored as
// "已完成". An empty or unknown word gives All, which adds no state condition.
AlertState stateOf(const std::string& s) {
  if (s == "活跃") return AlertState::Firing;
  if (s == "待处理") return AlertState::Waiting;
  if (s == "已处理") return AlertState::Completed;
  return AlertState::All;
}

}  // namespace

void AlertService::UpdateHandleStates(const std::vector<int64_t>& ids, const std::string& state,
                                      const std::string& user) const {
  std::vector<int64_t> changed;
  // Taken once, so that every alert of the batch carries the same time.
  const std::string now = TableTime(clock_.Now());
  for (int64_t id : ids) {
    // The repository writes only non-empty fields, so setting just the state and its time leaves
    // the other columns as they are.
    model::Alert change;
    if (state == model::kStateConfirmed) {
      change.HandleState = state;
      change.ConfirmTime = now;
    } else if (state == model::kStateCompleted) {
      change.HandleState = state;
      change.CompleteTime = now;
    } else {
      continue;
    }
    if (auto err = occurrences_.UpdateHandleState(id, change)) {
      logger::Error("id=%lld 更新处理状态失败：%s", static_cast<long long>(id), err.text().c_str());
    } else {
      changed.push_back(id);
    }
  }
  // The silencer hears of the batch after the writes, in one call. Without a silencer the stored
  // states still change.
  if (!silencer_ || changed.empty()) return;
  if (state == model::kStateConfirmed) silencer_->Confirmed(changed, user);
  if (state == model::kStateCompleted) silencer_->Completed(changed);
}

Result<AlertListAnswer> AlertService::List(const std::string& token, const AlertListRequest& req) const {
  // The caller's hosts first, then the count and the page in the database.
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  // A failed look-up is returned as an error, so it can't be mistaken for a caller who sees no
  // host.
  if (!ips) return ips.error();
  return ListAlerts(occurrences_, *ips, req);
}

Result<model::HandleStateCounts> AlertService::StateCounts(const std::string& token) const {
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  auto rows = occurrences_.CountByHandleState(*ips);
  if (!rows) return rows.error();
  return CountHandleStates(*rows);
}

model::HandleStateCounts CountHandleStates(const std::vector<StateCount>& rows) {
  model::HandleStateCounts out;
  for (const auto& row : rows) {
    // Adding instead of assigning keeps the sum right when a state comes in several rows. The
    // match is exact, so a text with a trailing space counts nowhere.
    if (row.State == model::kStateToConfirm) out.ToConfirm += row.Count;
    if (row.State == model::kStateConfirmed) out.Confirmed += row.Count;
    if (row.State == model::kStateCompleted) out.Completed += row.Count;
  }
  return out;
}

Result<AlertListAnswer> ListAlerts(OccurrenceRepository& occurrences, const std::vector<std::string>& ips,
                                   const AlertListRequest& req) {
  VisibleAlerts q;
  q.Search = req.Search;
  q.State = stateOf(req.AlertState);
  q.Filter = req.Filter;
  q.IPs = ips;
  AlertListAnswer out;
  out.Q = req.Q;
  if (!req.Paged) {
    // A negative limit and a zero offset add no LIMIT or OFFSET to the statement, so one query
    // brings every row and the total is simply their number.
    auto rows = occurrences.PageVisible(q, -1, 0);
    if (!rows) return rows.error();
    out.Rows = std::move(*rows);
    out.Total = static_cast<int64_t>(out.Rows.size());
    logger::Debug("alert list: %lld visible alerts", static_cast<long long>(out.Total));
    return out;
  }
  // The count has to come before the page, because the window is worked out from the total.
  auto total = occurrences.CountVisible(q);
  if (!total) return total.error();
  out.Total = *total;
  // The page DataPaging would cut from the whole list, without reading the whole list.
  auto window = utils::PageWindow(out.Q, out.Total);
  // A window that can't be cut is still an answer: the total and the paging values are kept, the
  // rows stay empty and the reason goes into PagingError. Only look-up and database failures
  // become the error of the Result.
  if (!window) {
    out.PagingError = window.error();
    return out;
  }
  auto rows = occurrences.PageVisible(q, window->Limit, window->Offset);
  if (!rows) return rows.error();
  out.Rows = std::move(*rows);
  logger::Debug("alert list: page of %zu out of %lld visible alerts", out.Rows.size(), static_cast<long long>(out.Total));
  return out;
}

}  // namespace vorn::alerts
