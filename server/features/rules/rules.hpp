// The rule service: rules listed, added, changed and deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rule_split.hpp"
#include "server/global/workers.hpp"
#include "server/model/answers.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::hosts {
class AgentService;
class HostService;
}  // namespace vorn::hosts

namespace vorn::rules {

// A rule change ends with the abnormal hosts without the agent (not configured), or an error.
// done is called once, on whichever thread the change ends: at once for a request refused
// before anything changes, else after the rules-file stage (run in turn with every other
// change of this instance) and the install and peer notices.
using RuleChangeDone = std::function<void(Result<std::vector<model::RuleTarget>>)>;

// Refusals of a rule change.
inline constexpr const char* kTooManyRuleChanges = "等待中的告警规则变更过多，请稍后再试";

class Peers;
class RulesFile;

// The rules: listed for the caller's hosts, added, changed and deleted. A change validates the
// rule alone, rebuilds the rules file and restarts Prometheus, then changes the database;
// afterwards the agent is installed on the rule's hosts that lack it and the other instances
// rebuild. Refused before anything is touched: changes across departments, hosts that are not
// the caller's (by id, at the platform's address), a rule whose key fields another rule has.
// When the database refuses the change, the previous file comes back.
class RuleService {
 public:
  RuleService(const rules::RuleRepository& repo, const hosts::HostService& hosts, const hosts::AgentService& agents,
              RulesFile& rulesFile, const Peers& peers, global::Workers& workers)
      : repo_(repo), hosts_(hosts), agents_(agents), rulesFile_(rulesFile), peers_(peers), workers_(workers) {}

  void AddRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
               const model::UserInfo& user, RuleChangeDone done);
  void UpdateRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
                  const model::UserInfo& user, RuleChangeDone done);
  void DeleteRule(const std::string& id, const std::string& token, const model::UserInfo& user,
                  std::function<void(const vorn::Error&)> done);
  // Another instance's notice: the rules file rebuilt from the stored rules.
  void RebuildRulesFile(std::function<void(const vorn::Error&)> done);

  // The page of rules (all, or of one severity) with their targets narrowed to the caller's hosts.
  Result<utils::Page<model::Rule>> SearchRules(const std::string& token, const std::string& search,
                                               const utils::PaginationQ& q) const;
  // The metric names, rule severities, stored alert levels and alert states a form offers.
  model::MetricsAndLevels MetricsAndLevels() const;

 private:
  struct Change;
  Result<std::shared_ptr<Change>> prepareChange(const std::string& token, const std::string& webIp,
                                                const model::Rule& rule, RuleChangeDone done) const;
  void applyInTurn(std::shared_ptr<Change> change, std::function<vorn::Error(Change&)> apply);
  void finishChange(std::shared_ptr<Change> change);
  vorn::Error checkDepartment(const std::string& ruleId, const model::UserInfo& user, const char* refusal) const;
  vorn::Error checkKeyFree(const model::Rule& rule, int64_t exceptId, const char* refusal) const;
  // The four severity words, then the other severities of the stored rules.
  std::vector<std::string> ruleLevels() const;

  const rules::RuleRepository& repo_;
  const hosts::HostService& hosts_;
  const hosts::AgentService& agents_;
  RulesFile& rulesFile_;
  const Peers& peers_;
  global::Workers& workers_;
};

// The severity words, in their order.
const std::vector<std::string>& SeverityWords();

}  // namespace vorn::rules
