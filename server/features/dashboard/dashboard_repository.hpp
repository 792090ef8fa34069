// Statistics of the stored alerts and rules for the dashboard and the level lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/dbmanager/pgpool.hpp"
#include "server/global/services.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::dashboard {

struct AlertCount {
  std::string Name;  // name
  int64_t Count = 0;  // value
  bool operator==(const AlertCount&) const = default;
};
struct AlertLine {
  std::string Date;
  std::string Name;
  int64_t Count = 0;
  bool operator==(const AlertLine&) const = default;
};
struct DateCount {
  std::string Date;
  int64_t Count = 0;
};
struct LevelCount {
  std::string Level;
  int64_t Count = 0;
};

// Seconds from an occurrence's start to its confirmation or completion: how many have one, and
// their median and 90th percentile (rounded; empty without any).
struct DurationStats {
  int64_t Count = 0;
  std::optional<int64_t> Median;
  std::optional<int64_t> P90;
};
struct HandleTimeRow {
  bool Total = false;  // the row of all levels together
  std::string Level;
  DurationStats Confirm;
  DurationStats Complete;
};
// The dashboard's reads of the stored alerts. "This month" and "the last days" are taken from
// the clock: the month in the process's local zone.
class DashboardRepository {
 public:
  DashboardRepository(const dbmanager::PgSlot& db, const global::Clock& clock) : db_(db), clock_(clock) {}

  Result<int64_t> CurrentMonthAlertsCount(const std::vector<std::string>& ips) const;
  Result<std::vector<AlertCount>> CurrentMonthAlertsCountByMetric(const std::vector<std::string>& ips) const;
  Result<std::vector<AlertCount>> CurrentMonthAlertsCountByLevel(const std::vector<std::string>& ips) const;
  Result<std::vector<AlertLine>> CurrentMonthAlertsLineChartByLevel(std::chrono::system_clock::time_point start,
                                                                    std::chrono::system_clock::time_point end,
                                                                    const std::vector<std::string>& ips) const;
  // Over the occurrences on the addresses that began in the last days × 24 hours: the total row
  // and one per stored alert level. Each duration runs between two instants: the start read as
  // Asia/Shanghai time, the confirmation and completion as times of the host's zone, the zones
  // they are written in.
  Result<std::vector<HandleTimeRow>> HandleTimes(const std::vector<std::string>& ips, int days,
                                                 const utils::LocalZone& hostZone) const;
  // The open occurrences, the ended ones waiting to be handled and the handled ones on the
  // addresses, up to limit (0: all).
  Result<std::vector<model::Alert>> QueryFiringCount(int64_t limit, const std::vector<std::string>& ips) const;
  Result<std::vector<model::Alert>> QueryWaitProcessCount(int64_t limit, const std::vector<std::string>& ips) const;
  Result<std::vector<model::Alert>> QueryCompletedCount(int64_t limit, const std::vector<std::string>& ips) const;

 private:
  Result<std::vector<AlertCount>> grouped(const char* column, const std::vector<std::string>& ips) const;

  const dbmanager::PgSlot& db_;
  const global::Clock& clock_;
};

// Folds grouped per-level rows into the dashboard entries: the four kept levels in arrival
// order, every other level summed into a last "其他" entry.
std::vector<AlertCount> FoldLevels(const std::vector<AlertCount>& grouped);

}  // namespace vorn::dashboard
