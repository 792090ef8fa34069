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

inline std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str()); }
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
  x.ID = Int(r["id"]);
  x.AlertName = Text(r["alert_name"]);
  x.CustomDesc = Text(r["custom_desc"]);
  x.MonitorMetrics = Text(r["monitor_metrics"]);
  x.AlarmThreshold = Text(r["alarm_threshold"]);
  x.Forsearch = Text(r["forsearch"]);
  x.Severity = Text(r["severity"]);
  x.AlertLabel = Text(r["alert_label"]);
  x.Batches = Text(r["batches"]);
  x.UserId = Int(r["user_id"]);
  x.UserName = Text(r["user_name"]);
  x.DepartmentId = Int(r["department_id"]);
  x.DepartmentName = Text(r["department_name"]);
  return x;
}

inline model::RuleTarget TargetRow(const pqxx::row& r) {
  return model::RuleTarget{Int(r["id"]), Int(r["rule_id"]), Text(r["ip"]), Int(r["host_id"])};
}

inline model::Alert AlertRow(const pqxx::row& r) {
  model::Alert a;
  a.ID = Int(r["id"]);
  a.AlertName = Text(r["alert_name"]);
  a.GroupId = Text(r["group_id"]);
  a.IP = Text(r["ip"]);
  a.UserName = Text(r["user_name"]);
  a.DepartmentName = Text(r["department_name"]);
  a.AlertLevel = Text(r["alert_level"]);
  a.Summary = Text(r["summary"]);
  a.Metric = Text(r["metric"]);
  a.Description = Text(r["description"]);
  a.AlertTime = Text(r["alert_time"]);
  a.AlertEndTime = Text(r["alert_end_time"]);
  a.ConfirmTime = Text(r["confirm_time"]);
  a.CompleteTime = Text(r["complete_time"]);
  a.HandleState = Text(r["handle_state"]);
  return a;
}

inline model::MonitorHostLists HostRow(const pqxx::row& r) {
  return model::MonitorHostLists{Int(r["id"]), Int(r["host_id"]), Text(r["ip"]), Text(r["monitor_version"]),
                                 Text(r["monitor_regist_time"])};
}

// Reads the targets of the rules just read, in one statement, and hands each rule its own;
// a rule without targets gets an empty list.
void LoadTargets(pqxx::transaction_base& tx, std::vector<model::Rule>& rules);

// The SET list of the record's non-empty fields (column = $n, ...), in column order.
std::string AlertSetList(Stmt& s, const model::Alert& a);

}  // namespace vorn::dao::sql
