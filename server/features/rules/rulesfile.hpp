// The Prometheus rules file: built from the stored rules, validated with promtool, applied
// by a restart, restored from its copy when a step fails.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/features/rules/alerttemplate.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/global/workers.hpp"
#include "server/model/model.hpp"
#include "server/utils/coalescer.hpp"
#include "server/utils/result.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::rules {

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
Result<AlertYaml> addRuleDataJoinToYaml(const rules::RuleRepository& repo, const model::Rule& rule, const std::string& label, const std::string& userName,
                                        const std::string& departmentName);
Result<AlertYaml> updateRuleDataJoinToYaml(const rules::RuleRepository& repo, const model::Rule& rule, const std::string& userName,
                                           const std::string& departmentName);
Result<AlertYaml> deleteRuleDataJoinToYaml(const rules::RuleRepository& repo, const std::string& id);
Result<AlertYaml> updateYaml(const rules::RuleRepository& repo);

// The entries of a rules file's text, every group's in order (none for an empty text). An error
// for a text that is no rules document, or whose entries carry keys this service never writes.
Result<std::vector<AlertRule>> ParseRulesEntries(const std::string& text);
// What turns the entries `have` into `want`, entries matched by the group label of their
// expression: "added ..., changed ..., removed ..." with their names (empty when equal).
std::string DescribeRulesChange(const std::vector<AlertRule>& have, const std::vector<AlertRule>& want);

// The rules file in its directory (prometheus.yml, node_rules.yaml and its companions). The file
// operations share fixed paths: every caller runs them on the RulesFile lane, which runs one
// task at a time.
class RulesFile {
 public:
  // How a new file reaches Prometheus: a restart (stop and start) loses the pending and firing
  // alerts' clocks; a reload (POST /-/reload, Prometheus started with --web.enable-lifecycle)
  // keeps them.
  enum class Apply { Restart, Reload };
  struct Options {
    std::string Dir;  // empty: "/etc/prometheus"
    // Each command (promtool, the restart, a copy) and each reload ends within it (60 s when zero).
    std::chrono::milliseconds CommandTimeout{0};
    Apply Mode = Apply::Restart;
    std::string Prometheus;  // "ip:port", for a reload
    // Counts the new files validated, applied and restored (may be empty).
    std::shared_ptr<metrics::Metrics> Metrics;
  };
  RulesFile(Options options, const rules::RuleRepository& repo, global::Workers& workers);
  RulesFile(const RulesFile&) = delete;
  RulesFile& operator=(const RulesFile&) = delete;

  // Validates a document alone, in a scratch file next to the rules file.
  vorn::Error TestingUpdateRule(const AlertYaml& doc);
  // Backs up, writes, validates and applies the document by a restart; a failed step restores
  // the copy.
  vorn::Error UpdateAlertYml(const AlertYaml& doc);
  // The document of the stored rules (dropping the rules left without hosts), applied.
  vorn::Error UpdateAlertConfig();
  // The stored rules are the truth: when the rules of the file differ from theirs (a change
  // interrupted between the file and the database), UpdateAlertConfig. Gives what the rebuild
  // changed, empty when the file matched and nothing was written or applied.
  Result<std::string> RepairFromDatabase();
  // After the database refused a change whose file was already applied: the copy taken before
  // that write is put back and applied.
  vorn::Error RestorePrevious();
  // UpdateAlertConfig for a notice: requests that come during a rebuild share the next one, run
  // on the RulesFile lane in turn with the rule changes; done gets its result there.
  void RequestRebuild(std::function<void(const vorn::Error&)> done);
  // True once after each successful restart: the alert pull skips its next tick then.
  bool TakeRestart() { return restarted_.exchange(false); }

  const std::string& Dir() const { return dir_; }

 private:
  vorn::Error backupPromAlertYAML();
  vorn::Error updateAlertYAML(const std::string& path, const AlertYaml& doc);
  vorn::Error validityAlertYAML(const std::string& path);
  // Restarts Prometheus or has it reload, as the mode says.
  vorn::Error applyFile();
  vorn::Error reloadZeltaMonitor();
  vorn::Error reloadPrometheus();
  vorn::Error rollBackPromAlertYAML();
  // Runs a command; a runner error or a non-empty standard error fails it.
  vorn::Error runChecked(const std::string& command, const char* failPrefix);

  std::string livePath() const { return dir_ + "/node_rules.yaml"; }
  std::string backupPath() const { return dir_ + "/node_rules.yaml.bak"; }
  std::string testPath() const { return dir_ + "/test.yaml"; }
  std::string configPath() const { return dir_ + "/prometheus.yml"; }

  const std::string dir_;
  const rules::RuleRepository& repo_;
  const std::chrono::milliseconds commandTimeout_;
  const Apply mode_;
  const std::string prometheus_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  void count(const char* result);
  std::atomic<bool> restarted_{false};
  utils::Coalescer<vorn::Error> rebuilds_;
};

}  // namespace vorn::rules
