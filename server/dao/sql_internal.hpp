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

inline constexpr const char* kAlertColumns =
    "id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, "
    "alert_time, alert_end_time, confirm_time, complete_time, handle_state";

// Reads columns by position: every statement selects the column list above.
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


}  // namespace vorn::dao::sql
