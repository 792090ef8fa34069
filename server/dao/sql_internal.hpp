// Statement building and row mapping shared by the repository sources.
#pragma once

#include <string>
#include <vector>

#include "server/dbmanager/pg_internal.hpp"
#include "server/model/model.hpp"

namespace vorn::dao::sql {

// A statement under construction; every value is a bound parameter.
struct Stmt {
  std::string text;
  std::vector<std::string> params;
  std::string Arg(std::string v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  }
  pqxx::result Run(pqxx::transaction_base& tx) const {
    return tx.exec_params(text, pqxx::prepare::make_dynamic_params(params));
  }
};

inline std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str(), f.size()); }
inline int64_t Int(const pqxx::field& f) { return f.is_null() ? 0 : f.as<long long>(); }

inline constexpr const char* kRuleColumns =
    "id, alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, batches, "
    "user_id, user_name, department_id, department_name";
inline constexpr const char* kTargetColumns = "id, rule_id, ip, host_id";
inline constexpr const char* kAlertColumns =
    "id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, "
    "alert_time, alert_end_time, confirm_time, complete_time, handle_state";
inline constexpr const char* kHostColumns = "id, host_id, ip, monitor_version, monitor_regist_time";

inline model::Rule RuleRow(const pqxx::row& r) {
  model::Rule x;
  x.ID = Int(r[0]);
  x.AlertName = Text(r[1]);
  x.CustomDesc = Text(r[2]);
  x.MonitorMetrics = Text(r[3]);
  x.AlarmThreshold = Text(r[4]);
  x.Forsearch = Text(r[5]);
  x.Severity = Text(r[6]);
  x.AlertLabel = Text(r[7]);
  x.Batches = Text(r[8]);
  x.UserId = Int(r[9]);
  x.UserName = Text(r[10]);
  x.DepartmentId = Int(r[11]);
  x.DepartmentName = Text(r[12]);
  return x;
}

inline model::RuleTarget TargetRow(const pqxx::row& r) {
  return model::RuleTarget{Int(r[0]), Int(r[1]), Text(r[2]), Int(r[3])};
}

inline model::Alert AlertRow(const pqxx::row& r) {
  model::Alert a;
  a.ID = Int(r[0]);
  a.AlertName = Text(r[1]);
  a.GroupId = Text(r[2]);
  a.IP = Text(r[3]);
  a.UserName = Text(r[4]);
  a.DepartmentName = Text(r[5]);
  a.AlertLevel = Text(r[6]);
  a.Summary = Text(r[7]);
  a.Metric = Text(r[8]);
  a.Description = Text(r[9]);
  a.AlertTime = Text(r[10]);
  a.AlertEndTime = Text(r[11]);
  a.ConfirmTime = Text(r[12]);
  a.CompleteTime = Text(r[13]);
  a.HandleState = Text(r[14]);
  return a;
}

inline model::MonitorHostLists HostRow(const pqxx::row& r) {
  return model::MonitorHostLists{Int(r[0]), Int(r[1]), Text(r[2]), Text(r[3]),
                                 Text(r[4])};
}

// The row mappers read columns by position: every statement selects the column lists above.

// Reads the targets of the rules just read, in one statement, and hands each rule its own;
// a rule without targets gets an empty list.
void LoadTargets(pqxx::transaction_base& tx, std::vector<model::Rule>& rules);

}  // namespace vorn::dao::sql
