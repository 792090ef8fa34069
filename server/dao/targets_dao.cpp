#include <boost/json.hpp>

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

std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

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

vorn::Error TargetSources(std::vector<std::string>& hostIPs, std::vector<RuleTargetsRow>& rules) {
  hostIPs.clear();
  rules.clear();
  std::string hosts, ruleRows;
  if (auto err = TargetSourcesText(hosts, ruleRows)) return err;
  try {
    const boost::json::value hostList = boost::json::parse(hosts);
    const boost::json::value ruleList = boost::json::parse(ruleRows);
    for (const auto& ip : hostList.as_array()) hostIPs.push_back(text(ip));
    for (const auto& row : ruleList.as_array()) {
      const auto& a = row.as_array();
      RuleTargetsRow out{text(a.at(0)), text(a.at(1)), text(a.at(2)), {}};
      if (a.at(3).is_array())
        for (const auto& ip : a.at(3).get_array()) out.IPs.push_back(text(ip));
      rules.push_back(std::move(out));
    }
  } catch (const std::exception& e) {
    return vorn::Error(std::string("decoding the target rows: ") + e.what());
  }
  return {};
}

}  // namespace vorn::dao
