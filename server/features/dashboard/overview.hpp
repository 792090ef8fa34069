// The dashboard's figures, distributions, trend and short lists, over the caller's visible
// hosts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/model/answers.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

// One series of the trend chart: a level (or "其他") and its points [epoch ms of the day, count].
using AlertGroup = model::AlertSeries;

Result<std::vector<std::string>> getIpsWithPermissions(const std::string& token);
Result<int64_t> CurrentMonthAlertsSum(const std::string& token);
// Monitored (up + down) and up hosts as Prometheus sees them, among the visible ones.
struct MonitorState {
  int64_t Monitored = 0;
  int64_t Up = 0;
};
Result<MonitorState> GetMonitorState(const std::string& token);
// The results of an instant query whose instance address is one of the addresses; a query that
// does not answer within 5 s fails.
Result<int64_t> upState(const std::string& expression, const std::vector<std::string>& ips);
// Open plus waiting alerts. Fails when the open ones cannot be counted; when only the waiting
// ones cannot, the open ones alone are the count and the error comes beside it.
struct Unprocessed {
  int64_t Count = 0;
  vorn::Error WaitingError;
};
Result<Unprocessed> UnprocessedAlerts(const std::string& token);
Result<std::vector<dao::AlertCount>> CurrentMonthAlertsSumByMetric(const std::string& token);
Result<std::vector<dao::AlertCount>> CurrentMonthAlertsSumByLevel(const std::string& token);
Result<std::vector<AlertGroup>> CurrentMonthAlertsLineChartByLevel(const std::string& token, const std::string& start,
                                                                   const std::string& end);
// Rows of the trend query into series: the four standard levels as they are, every other level
// summed per day into "其他".
std::vector<AlertGroup> jsonToFormat(const std::vector<dao::AlertLine>& rows);
// The latest open, waiting and handled alerts (six each).
Result<model::AlertStateLists> AlertStateCount(const std::string& token);

}  // namespace vorn::service
