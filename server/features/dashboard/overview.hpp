// The dashboard's figures, distributions, trend and short lists, over the caller's visible
// hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/model/answers.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::hosts {
class HostService;
}

namespace vorn::dashboard {

// One series of the trend chart: a level (or "其他") and its points [epoch ms of the day, count].
using AlertGroup = model::AlertSeries;

// Monitored (up + down) and up hosts as Prometheus sees them, among the visible ones.
struct MonitorState {
  int64_t Monitored = 0;
  int64_t Up = 0;
};
// Open plus waiting alerts. Fails when the open ones cannot be counted; when only the waiting
// ones cannot, the open ones alone are the count and the error comes beside it.
struct Unprocessed {
  int64_t Count = 0;
  vorn::Error WaitingError;
};

// The dashboard over the caller's visible monitored hosts; Prometheus is asked at its address
// ("ip:port") for the host states.
// An instant query of the host states that does not answer within this fails.
inline constexpr std::chrono::milliseconds kUpQueryTimeout{5000};

class DashboardService {
 public:
  DashboardService(const hosts::HostService& hosts, const dashboard::DashboardRepository& repo, std::string prometheus,
                   std::chrono::milliseconds queryTimeout = kUpQueryTimeout)
      : hosts_(hosts), repo_(repo), prometheus_(std::move(prometheus)), queryTimeout_(queryTimeout) {}

  // The month's alerts, the monitored and up hosts and the unprocessed alerts; a figure that
  // cannot be had is logged and left at zero.
  model::OverviewCounts Counts(const std::string& token) const;
  // The month's alerts by level and by metric; a distribution that cannot be had is logged and
  // left empty.
  model::PieCounts Distributions(const std::string& token) const;
  Result<std::vector<AlertGroup>> CurrentMonthAlertsLineChartByLevel(const std::string& token, const std::string& start,
                                                                     const std::string& end) const;
  // The latest open, waiting and handled alerts (six each).
  Result<model::AlertStateLists> AlertStateCount(const std::string& token) const;
  // The times to confirm and to complete the visible occurrences that began in the last days.
  Result<model::HandleTimes> HandleTimes(const std::string& token, int days) const;

  // Each figure over the caller's visible addresses, asked of the gateway once per request.
  Result<int64_t> CurrentMonthAlertsSum(const std::vector<std::string>& ips) const;
  Result<MonitorState> GetMonitorState(const std::vector<std::string>& ips) const;
  Result<Unprocessed> UnprocessedAlerts(const std::vector<std::string>& ips) const;
  Result<std::vector<dashboard::AlertCount>> CurrentMonthAlertsSumByMetric(const std::vector<std::string>& ips) const;
  Result<std::vector<dashboard::AlertCount>> CurrentMonthAlertsSumByLevel(const std::vector<std::string>& ips) const;

 private:
  // The results of an instant query whose instance address is one of the addresses; a query
  // that does not answer within the query time-out fails.
  Result<int64_t> upState(const std::string& expression, const std::vector<std::string>& ips) const;

  const hosts::HostService& hosts_;
  const dashboard::DashboardRepository& repo_;
  const std::string prometheus_;
  const std::chrono::milliseconds queryTimeout_;
};

inline constexpr const char* kBadDays = "days必须是1到90之间的整数";
// The days of the handle-time figures: 7 when absent, else a decimal integer from 1 to 90
// written with digits only.
inline Result<int> HandleTimeDays(const std::optional<std::string>& text) {
  if (!text) return 7;
  if (text->empty() || text->size() > 2) return vorn::Error(kBadDays);
  int days = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return vorn::Error(kBadDays);
    days = days * 10 + (c - '0');
  }
  if (days < 1 || days > 90) return vorn::Error(kBadDays);
  return days;
}

// Rows of the trend query into series: the four standard levels as they are, every other level
// summed per day into "其他".
std::vector<AlertGroup> jsonToFormat(const std::vector<dashboard::AlertLine>& rows);

}  // namespace vorn::dashboard
