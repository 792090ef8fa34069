#include "server/dao/dao.hpp"
#include "server/dao/sql_internal.hpp"

namespace vorn::dao {
using dbmanager::WithConn;

namespace {

// The same rows as reading all hosts and all rules with their targets, aggregated by the
// server into two JSON texts so that a poll costs one round trip and two fields.
constexpr const char* kTargetSources =
    "SELECT (SELECT coalesce(json_agg(ip ORDER BY id DESC), '[]') FROM monitor_host_lists), "
    "(SELECT coalesce(json_agg(json_build_array(alert_label, user_name, department_name, "
    "(SELECT json_agg(t.ip ORDER BY t.id) FROM rule_targets t WHERE t.rule_id = r.id)) ORDER BY r.id DESC), '[]') "
    "FROM rules r)";


}  // namespace

vorn::Error TargetSourcesText(std::string& hosts, std::string& ruleRows) {
  return WithConn([&](pqxx::connection& c) {
    dbmanager::PrepareOnce(c, "target_sources", kTargetSources);
    pqxx::nontransaction tx(c);
    auto r = tx.exec_prepared("target_sources");
    hosts = sql::Text(r[0][0]);
    ruleRows = sql::Text(r[0][1]);
  });
}

}  // namespace vorn::dao
