// How a rule's chosen hosts are split and how a listed rule is narrowed to what its caller may
// see: pure functions over the records.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/model/model.hpp"

namespace vorn::rules {

struct RuleSplit {
  std::vector<model::RuleTarget> Abnormal;   // abnormal hosts without the agent: not stored
  std::vector<model::RuleTarget> ToInstall;  // good hosts without the agent: stored, then installed
  model::Rule Rule;                          // the rule to store
};

// The rule's own fields (not its hosts, not its owner).
inline model::Rule RuleFields(const model::Rule& rule) {
  model::Rule r;
  r.ID = rule.ID;
  r.AlertName = rule.AlertName;
  r.CustomDesc = rule.CustomDesc;
  r.MonitorMetrics = rule.MonitorMetrics;
  r.AlarmThreshold = rule.AlarmThreshold;
  r.Forsearch = rule.Forsearch;
  r.Severity = rule.Severity;
  r.AlertLabel = rule.AlertLabel;
  r.Batches = rule.Batches;
  return r;
}

// The hosts of a requested rule against the hosts that carry the agent: abnormal hosts with the
// agent are stored, those without are left out; chosen hosts with the agent are stored, those
// without are stored after them and installed. Copied targets keep address and host id only.
inline RuleSplit SplitTargets(const model::Rule& rule, const std::unordered_set<int64_t>& monitored) {
  auto copy = [](const model::RuleTarget& t) { return model::RuleTarget{0, 0, t.IP, t.HostId}; };
  RuleSplit out;
  std::vector<model::RuleTarget> targets;
  if (rule.AbnormalTargets) {
    for (const auto& t : *rule.AbnormalTargets) (monitored.count(t.HostId) ? targets : out.Abnormal).push_back(copy(t));
  }
  for (const auto& t : rule.AlertTargets) (monitored.count(t.HostId) ? targets : out.ToInstall).push_back(copy(t));
  targets.insert(targets.end(), out.ToInstall.begin(), out.ToInstall.end());
  out.Rule = RuleFields(rule);
  out.Rule.AlertTargets = std::move(targets);
  return out;
}

// Each rule keeps its place, with only the targets whose address the caller may see, and its
// owner's names (not its ids).
inline std::vector<model::Rule> NarrowTargets(const std::vector<model::Rule>& rules,
                                              const std::unordered_set<std::string>& visible) {
  std::vector<model::Rule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    model::Rule c = RuleFields(r);
    for (const auto& t : r.AlertTargets)
      if (visible.count(t.IP)) c.AlertTargets.push_back(t);
    c.UserName = r.UserName;
    c.DepartmentName = r.DepartmentName;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vorn::rules
