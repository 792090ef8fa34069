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
vorn::Error DeleteRule(const std::string& id);
vorn::Error RemoveAgentToDeleteRule(int64_t hostId);
Result<bool> IpIsExistRule(int64_t hostId);

}  // namespace vorn::dao
