#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "server/features/prometheus/targets_repository.hpp"

#include "server/dao/sql_internal.hpp"

namespace vorn::promside {
using dbmanager::WithConn;

namespace {

// The columns the document needs, aggregated into arrays in the order the document lists them:
// a poll reads a handful of fields instead of a field per row and column. The host addresses
// come in rows of up to 1,000 (newest first across and within the rows), the addresses of the
// rules' targets in one row per rule (rule ids descending, stored order within): no message of
// the server's answer is larger than such a row, so the client library's input buffer stays
// small, and the rule id per target is not sent.
constexpr const char* kHostIPs =
    "SELECT array_agg(ip ORDER BY id DESC) FROM monitor_host_lists GROUP BY id / 1000 ORDER BY id / 1000 DESC";
constexpr const char* kRuleLabels =
    "SELECT array_agg(id ORDER BY id DESC), array_agg(alert_label ORDER BY id DESC), "
    "array_agg(user_name ORDER BY id DESC), array_agg(department_name ORDER BY id DESC) FROM rules";
constexpr const char* kRuleTargetIPs =
    "SELECT rule_id, array_agg(ip ORDER BY id) FROM rule_targets WHERE rule_id = ANY($1::bigint[]) "
    "GROUP BY rule_id ORDER BY rule_id DESC";

// A field's text; a NULL array as the empty one.
std::string_view arrayText(const pqxx::field& f) {
  return f.is_null() ? std::string_view("{}") : std::string_view(f.c_str(), f.size());
}

}  // namespace

vorn::Error TargetsRepository::ReadTargetSources(TargetSourceSink& sink) const {
  return WithConn(db_, [&](pqxx::connection& c) {
    dbmanager::PrepareOnce(c, "target_host_ips", kHostIPs);
    dbmanager::PrepareOnce(c, "target_rule_labels", kRuleLabels);
    dbmanager::PrepareOnce(c, "target_rule_ips", kRuleTargetIPs);
    pqxx::nontransaction tx(c);
    // Every text stays held until the sink has had the rules: the document is written once all
    // are read, into a buffer of its exact size.
    const pqxx::result hosts = tx.exec_prepared("target_host_ips");
    std::vector<std::string_view> hostTexts;
    hostTexts.reserve(hosts.size());
    for (const auto& row : hosts) hostTexts.push_back(arrayText(row[0]));
    sink.Hosts(hostTexts);

    const pqxx::result rules = tx.exec_prepared("target_rule_labels");
    std::string_view ids = "{}", labels = "{}", users = "{}", depts = "{}";
    if (!rules.empty()) {
      ids = arrayText(rules[0][0]);
      labels = arrayText(rules[0][1]);
      users = arrayText(rules[0][2]);
      depts = arrayText(rules[0][3]);
    }
    pqxx::result targets;
    std::vector<std::pair<int64_t, std::string_view>> addresses;
    if (ids != "{}") {
      targets = tx.exec_prepared("target_rule_ips", std::string(ids));
      addresses.reserve(targets.size());
      for (const auto& row : targets) {
        const pqxx::field id = row[0];
        int64_t v = 0;
        std::from_chars(id.c_str(), id.c_str() + id.size(), v);
        addresses.emplace_back(v, arrayText(row[1]));
      }
    }
    sink.Rules(RuleTexts(ids, labels, users, depts, addresses));
  });
}

}  // namespace vorn::promside
