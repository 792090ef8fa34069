// The alert list a caller may see, its searches by state and fields, and the handling states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/features/alerts/alert_repository.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

// Every alert the caller may see (newest first) and their number.
vorn::Error QueryAlerts(const std::string& token, std::vector<model::Alert>& rows, int64_t& total);
// The alerts the caller may see that a search by alert state ("活跃", "待处理", "已处理", other:
// all) and fields finds.
vorn::Error SearchAlerts(const std::string& token, const std::string& alertState, const dao::AlertFilter& f,
                         std::vector<model::Alert>& rows, int64_t& total);
// Keeps the alerts of the caller's visible hosts (exact address).
Result<std::vector<model::Alert>> getAlertsWithPermissions(const std::string& token,
                                                           const std::vector<model::Alert>& alerts);
// "已确认" or "已完成" stamps its time; any other state changes nothing.
vorn::Error UpdateHandleState(int64_t id, const std::string& state);

// One request of the alert list, as the list route takes it.
struct AlertListRequest {
  bool Search = false;  // search "true": by state and fields; else every visible alert
  bool Paged = true;    // paged "false": the whole list
  std::string AlertState;
  dao::AlertFilter Filter;
  utils::PaginationQ Q;  // as bound; the paged answer echoes it with its defaults filled in
};
struct AlertListAnswer {
  std::vector<model::Alert> Rows;  // the whole list or the page
  int64_t Total = 0;               // visible matching alerts
  utils::PaginationQ Q;
  vorn::Error PagingError;  // the page asked for lies past the list (the rest is then empty)
};

// The answer for the caller's visible addresses, with the count and the page taken in the
// database.
Result<AlertListAnswer> ListAlerts(const std::vector<std::string>& ips, const AlertListRequest& req);
// The same answer from every matching row read and filtered here (the reference of the above).
Result<AlertListAnswer> ListAlertsFiltered(const std::vector<std::string>& ips, const AlertListRequest& req);

}  // namespace vorn::service
