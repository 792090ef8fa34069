#include <algorithm>
#include <charconv>
#include <functional>

#include "server/dao/sql_internal.hpp"
#include "server/features/prometheus/targets_repository.hpp"
#include "server/utils/pgarray.hpp"

namespace vorn::dao {
using dbmanager::WithConn;

namespace {

// The columns the document needs, each aggregated into one array in the order the document
// lists them: a poll reads a handful of fields instead of a field per row and column.
constexpr const char* kHostIPs = "SELECT array_agg(ip ORDER BY id DESC) FROM monitor_host_lists";
constexpr const char* kRuleLabels =
    "SELECT array_agg(id ORDER BY id DESC), array_agg(alert_label ORDER BY id DESC), "
    "array_agg(user_name ORDER BY id DESC), array_agg(department_name ORDER BY id DESC) FROM rules";
constexpr const char* kRuleTargetIPs =
    "SELECT array_agg(rule_id ORDER BY id), array_agg(ip ORDER BY id) FROM rule_targets "
    "WHERE rule_id = ANY($1::bigint[])";

// One aggregated column: its text (a view into a result kept alive by the caller) and its
// elements.
struct Column {
  std::string_view text;
  std::string scratch;
  std::vector<std::string_view> items;
};

// Reads field i of the result's single row (no row, or NULL: no elements).
void readColumn(const pqxx::result& r, int i, Column& col) {
  if (r.empty()) return;
  const pqxx::field f = r[0][i];
  if (f.is_null()) return;
  col.text = std::string_view(f.c_str(), f.size());
  if (!utils::ParsePgArray(col.text, col.items, col.scratch))
    throw dbmanager::ErrorText("reading the target rows: unexpected array text");
}

int64_t idOf(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

vorn::Error ReadTargetSources(TargetSourceSink& sink) {
  return WithConn([&](pqxx::connection& c) {
    dbmanager::PrepareOnce(c, "target_host_ips", kHostIPs);
    dbmanager::PrepareOnce(c, "target_rule_labels", kRuleLabels);
    dbmanager::PrepareOnce(c, "target_rule_ips", kRuleTargetIPs);
    pqxx::nontransaction tx(c);
    // The results hold the texts the columns view.
    const pqxx::result hosts = tx.exec_prepared("target_host_ips");
    pqxx::result rules, targets;
    Column hostIPs;
    readColumn(hosts, 0, hostIPs);
    Column ruleIds, labels, users, depts;
    try {
      rules = tx.exec_prepared("target_rule_labels");
      readColumn(rules, 0, ruleIds);
      readColumn(rules, 1, labels);
      readColumn(rules, 2, users);
      readColumn(rules, 3, depts);
    } catch (...) {
      sink.Hosts(hostIPs.items);
      throw;
    }
    const size_t n = ruleIds.items.size();
    if (labels.items.size() != n || users.items.size() != n || depts.items.size() != n)
      throw dbmanager::ErrorText("reading the target rows: columns of different lengths");

    Column targetRules, targetIPs;
    if (n > 0) {
      targets = tx.exec_prepared("target_rule_ips", std::string(ruleIds.text));
      readColumn(targets, 0, targetRules);
      readColumn(targets, 1, targetIPs);
    }
    if (targetRules.items.size() != targetIPs.items.size())
      throw dbmanager::ErrorText("reading the target rows: columns of different lengths");

    // The rules come newest first, so their ids descend: a target finds its rule by binary
    // search. Addresses are then grouped per rule in one flat list, stored order kept.
    std::vector<int64_t> ids(n);
    for (size_t r = 0; r < n; ++r) ids[r] = idOf(ruleIds.items[r]);
    std::vector<uint32_t> owner(targetRules.items.size());
    std::vector<uint32_t> start(n + 1, 0);
    for (size_t i = 0; i < owner.size(); ++i) {
      auto it = std::lower_bound(ids.begin(), ids.end(), idOf(targetRules.items[i]), std::greater<>());
      owner[i] = static_cast<uint32_t>(it - ids.begin());  // selected by these ids, so found
      if (owner[i] < n) ++start[owner[i] + 1];
    }
    for (size_t r = 0; r < n; ++r) start[r + 1] += start[r];
    std::vector<std::string_view> grouped(start[n]);
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < owner.size(); ++i)
      if (owner[i] < n) grouped[fill[owner[i]]++] = targetIPs.items[i];

    sink.Reserve(hostIPs.text.size() + targetIPs.text.size() + labels.text.size() + users.text.size() +
                 depts.text.size() + (hostIPs.items.size() + grouped.size()) * 10 + n * 80 + 80);
    sink.Hosts(hostIPs.items);
    const std::span<const std::string_view> all(grouped);
    for (size_t r = 0; r < n; ++r)
      sink.Rule(labels.items[r], users.items[r], depts.items[r], all.subspan(start[r], start[r + 1] - start[r]));
  });
}

}  // namespace vorn::dao
