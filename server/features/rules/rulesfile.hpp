// The Prometheus rules file: built from the stored rules, validated with promtool, applied
// by a restart, restored from its copy when a step fails.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "server/features/rules/alerttemplate.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

struct Alerts {
  std::string RuleName;              // name
  std::vector<AlertRule> AlertRules;  // rules
};

struct AlertYaml {
  std::vector<Alerts> Groups;  // groups
};

inline constexpr const char* kRulesGroup = "监控规则";
inline constexpr const char* kTestGroup = "test";

// The document as YAML: UTF-8 as is, no folding, quotes only where YAML needs them.
std::string MarshalAlertYaml(const AlertYaml& doc);

// Document builders.
AlertYaml testDataJoinToYaml(const model::Rule& rule, const std::string& label);
Result<AlertYaml> addRuleDataJoinToYaml(const model::Rule& rule, const std::string& label, const std::string& userName,
                                        const std::string& departmentName);
Result<AlertYaml> updateRuleDataJoinToYaml(const model::Rule& rule, const std::string& userName,
                                           const std::string& departmentName);
Result<AlertYaml> deleteRuleDataJoinToYaml(const std::string& id);
Result<AlertYaml> updateYaml();

// File operations. They share fixed paths: every caller runs them on the RulesFile lane
// (global.hpp), which runs one task at a time.
vorn::Error TestingUpdateRule(const AlertYaml& doc);
vorn::Error UpdateAlertYml(const AlertYaml& doc);
vorn::Error UpdateAlertConfig();
// UpdateAlertConfig for a notice: requests that come during a rebuild share the next one, run
// on the RulesFile lane in turn with the rule changes; done gets its result there.
void RequestAlertConfigRebuild(std::function<void(const vorn::Error&)> done);

// Steps.
vorn::Error backupPromAlertYAML();
vorn::Error updateAlertYAML(const std::string& path, const AlertYaml& doc);
vorn::Error validityAlertYAML(const std::string& path);
vorn::Error reloadZeltaMonitor();
vorn::Error rollBackPromAlertYAML();

// Set by a successful restart; the alert pull skips one tick when it finds it set.
extern std::atomic<bool> setDelayTicker;

// The directory of prometheus.yml, node_rules.yaml and its companions.
std::string PrometheusDir();

}  // namespace vorn::service
