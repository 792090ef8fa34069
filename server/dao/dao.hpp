// The data layer: rules, alerts, monitored hosts and statistics, on the current pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "server/interfaces/dao.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::dao {

inline constexpr const char* kDuplicate = "重复键违反唯一约束";
inline constexpr const char* kNotInitialized = "database not initialized";

// ---- repository objects ----

// Creates the repository objects over the current pool (nothing without one).
void InitDAOs();
std::shared_ptr<interfaces::RuleDAO> ruleDAO();
std::shared_ptr<interfaces::AlertDAO> alertDAO();

// ---- rules ----

Result<std::vector<model::Rule>> QueryRules();
vorn::Error QueryRulesPage(const utils::PaginationQ& q, std::vector<model::Rule>& rules, int64_t& total);
vorn::Error SearchRules(const std::string& severity, const utils::PaginationQ& q, std::vector<model::Rule>& rules,
                        int64_t& total);
Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id);
Result<int64_t> GetRuleOfDepartment(const std::string& id);
// Adds a rule and its targets; fills in the new ids.
vorn::Error SaveRuleList(model::Rule& rule);
vorn::Error UpdateRule(int64_t id, const model::Rule& rule);
vorn::Error DeleteRule(const std::string& id);
vorn::Error RemoveAgentToDeleteRule(int64_t hostId);
Result<bool> IpIsExistRule(int64_t hostId);

// ---- alerts ----

// The texts of an alert search; an empty text adds no condition. Times are epoch milliseconds.
struct AlertFilter {
  std::string AlertName;
  std::string IP;
  std::string Level;
  std::string HandleState;
  std::string StartFrom, StartTo;
  std::string EndFrom, EndTo;
};

Result<std::vector<model::Alert>> QueryAlerting();
vorn::Error QueryAlerts(std::vector<model::Alert>& rows, int64_t& total);
vorn::Error SearchAlertsFiring(const AlertFilter& f, std::vector<model::Alert>& rows, int64_t& total);
vorn::Error SearchAlertsWaitProcess(const AlertFilter& f, std::vector<model::Alert>& rows, int64_t& total);
vorn::Error SearchAlertsCompleted(const AlertFilter& f, std::vector<model::Alert>& rows, int64_t& total);
vorn::Error SearchAlerts(const AlertFilter& f, std::vector<model::Alert>& rows, int64_t& total);
// The alert list of a caller computed in the database: the rows of the given addresses (exact
// match) that a search by state and fields finds (the same conditions as the searches above;
// every row when search is false), newest first. Count gives the number of such rows; Page reads
// limit rows (all when negative) from offset. No address: no row and no statement, but a time
// text the search cannot convert is logged or fails the call all the same.
enum class AlertState { All, Firing, Waiting, Completed };
struct VisibleAlerts {
  bool Search = false;  // false: every row of the addresses, no condition
  AlertState State = AlertState::All;
  AlertFilter Filter;
  std::vector<std::string> IPs;
};
Result<int64_t> CountVisibleAlerts(const VisibleAlerts& q);
Result<std::vector<model::Alert>> PageVisibleAlerts(const VisibleAlerts& q, int64_t limit, int64_t offset);

// Closes the newest occurrence of the triple with the non-empty fields of the record.
vorn::Error UpdateAlert(const std::string& alertName, const std::string& groupId, const std::string& ip,
                        const model::Alert& alert);
vorn::Error UpdateHandleState(int64_t id, const model::Alert& alert);
// Inserts a new firing occurrence; fills in its id.
vorn::Error SaveAlertList(model::Alert& alert);

// ---- monitored hosts ----

Result<std::vector<model::MonitorHostLists>> MonitorHostAll();
// The monitored-host records of the given platform host ids, highest id first.
Result<std::vector<model::MonitorHostLists>> MonitorHostsOf(const std::vector<int64_t>& hostIds);
vorn::Error AgentRegister(const std::string& version, const model::MonitorOptResponse& resp);
vorn::Error AgentUpdate(const std::string& hostId, const std::string& version, const model::MonitorOptResponse& resp);
vorn::Error AgentRemove(const std::string& hostId, const model::MonitorOptResponse& resp);
Result<bool> IsExistHostId(int64_t hostId);

// ---- scrape targets ----

// Receives what the scrape-target document needs. The views live until the call returns.
class TargetSourceSink {
 public:
  virtual ~TargetSourceSink() = default;
  // A hint of the bytes of text about to be handed over, before the first call.
  virtual void Reserve(size_t) {}
  // The addresses of all monitored hosts, newest first.
  virtual void Hosts(std::span<const std::string_view> ips) = 0;
  // One rule (newest first): its group label, owner and department, and the addresses of its
  // bound targets in stored order.
  virtual void Rule(std::string_view label, std::string_view user, std::string_view dept,
                    std::span<const std::string_view> ips) = 0;
};
// Reads all monitored hosts, then all rules with their targets. A failed host read hands over
// nothing; a failed rule read hands over the hosts and then returns the error.
vorn::Error ReadTargetSources(TargetSourceSink& sink);

// ---- statistics ----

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

Result<int64_t> CurrentMonthAlertsCount(const std::vector<std::string>& ips);
Result<std::vector<AlertCount>> CurrentMonthAlertsCountByMetric(const std::vector<std::string>& ips);
Result<std::vector<AlertCount>> CurrentMonthAlertsCountByLevel(const std::vector<std::string>& ips);
Result<std::vector<AlertLine>> CurrentMonthAlertsLineChartByLevel(std::chrono::system_clock::time_point start,
                                                                  std::chrono::system_clock::time_point end,
                                                                  const std::vector<std::string>& ips);
Result<std::vector<std::string>> GetRuleLevel();
Result<std::vector<std::string>> GetAlertLevel();
Result<std::vector<model::Alert>> QueryFiringCount(int64_t limit, const std::vector<std::string>& ips);
Result<std::vector<model::Alert>> QueryWaitProcessCount(int64_t limit, const std::vector<std::string>& ips);
Result<std::vector<model::Alert>> QueryCompletedCount(int64_t limit, const std::vector<std::string>& ips);

// Folds grouped per-level rows into the dashboard entries: the four kept levels in arrival
// order, every other level summed into a last "其他" entry.
std::vector<AlertCount> FoldLevels(const std::vector<AlertCount>& grouped);

}  // namespace vorn::dao
