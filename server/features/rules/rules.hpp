// The rule service: rules listed, added, changed and deleted. A change validates the rule alone,
// rebuilds the rules file and restarts Prometheus, then changes the database; afterwards the
// agent is installed on the rule's hosts that lack it and the other instances rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/features/rules/rule_split.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

Result<RuleSplit> IsAddRule(const model::Rule& rule);
// A rule change ends with the abnormal hosts without the agent (not configured), or an error.
// done is called once, on whichever thread the change ends: at once for a request refused
// before anything changes, else after the rules-file stage (run in turn with every other
// change of this instance) and the install and peer notices.
using RuleChangeDone = std::function<void(Result<std::vector<model::RuleTarget>>)>;
void AddRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
             const model::UserInfo& user, RuleChangeDone done);
void UpdateRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
                const model::UserInfo& user, RuleChangeDone done);
void DeleteRuleList(const std::string& id, const std::string& token, std::function<void(const vorn::Error&)> done);

// Refusals of a rule change.
inline constexpr const char* kNulInRule = "告警规则不能包含空字符";
inline constexpr const char* kTooManyRuleChanges = "等待中的告警规则变更过多，请稍后再试";

// The page of rules (all, or of one severity) with their targets narrowed to the caller's hosts.
Result<utils::Page<model::Rule>> SearchRules(const std::string& token, const std::string& search,
                                             const utils::PaginationQ& q);
Result<std::vector<model::Rule>> getRulesWithPermissions(const std::string& token,
                                                         const std::vector<model::Rule>& rules);
// The four severity words, then the other severities of the stored rules.
std::vector<std::string> GetRuleLevel();
vorn::Error toInstallMonitorAgent(const std::string& token, const std::string& webIp,
                                  const std::vector<model::RuleTarget>& targets);

// The severity words, in their order.
const std::vector<std::string>& SeverityWords();

}  // namespace vorn::service
