// The stored rules and their targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::dao {

Result<std::vector<model::Rule>> QueryRules();
Result<utils::Page<model::Rule>> QueryRulesPage(const utils::PaginationQ& q);
Result<utils::Page<model::Rule>> SearchRules(const std::string& severity, const utils::PaginationQ& q);
Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id);
Result<int64_t> GetRuleOfDepartment(const std::string& id);
// Adds a rule and its targets; fills in the new ids.
vorn::Error SaveRuleList(model::Rule& rule);
vorn::Error UpdateRule(int64_t id, const model::Rule& rule);
// Whether another rule already has the rule's six key fields: any rule for exceptId 0 (an
// addition), else a rule other than exceptId while exceptId exists (a change of a rule that does
// not exist writes no row, so it takes no key).
Result<bool> RuleKeyTaken(const model::Rule& rule, int64_t exceptId);
vorn::Error DeleteRule(const std::string& id);
vorn::Error RemoveAgentToDeleteRule(int64_t hostId);
Result<bool> IpIsExistRule(int64_t hostId);

}  // namespace vorn::dao
