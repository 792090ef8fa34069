// The stored rules and their targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/dbmanager/pgpool.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::rules {

class RuleRepository {
 public:
  explicit RuleRepository(const dbmanager::PgSlot& db) : db_(db) {}

  // All rules with their targets, newest first.
  Result<std::vector<model::Rule>> QueryRules() const;
  Result<utils::Page<model::Rule>> QueryRulesPage(const utils::PaginationQ& q) const;
  Result<utils::Page<model::Rule>> SearchRules(const std::string& severity, const utils::PaginationQ& q) const;
  Result<std::vector<model::Rule>> QueryRulesNotIncludedId(const std::string& id) const;
  Result<int64_t> GetRuleOfDepartment(const std::string& id) const;
  // Adds a rule and its targets; fills in the new ids. A rule whose key fields another rule has
  // fails with kind Duplicate.
  vorn::Error SaveRuleList(model::Rule& rule) const;
  vorn::Error UpdateRule(int64_t id, const model::Rule& rule) const;
  // Whether another rule already has the rule's six key fields: any rule for exceptId 0 (an
  // addition), else a rule other than exceptId while exceptId exists (a change of a rule that does
  // not exist writes no row, so it takes no key).
  Result<bool> RuleKeyTaken(const model::Rule& rule, int64_t exceptId) const;
  // Removes a rule (id as text) and its targets in one transaction.
  vorn::Error DeleteRule(const std::string& id) const;
  vorn::Error RemoveAgentToDeleteRule(int64_t hostId) const;
  // Whether the address of the host with an installed agent is the target of any rule.
  Result<bool> IpIsExistRule(int64_t hostId) const;
  // The severities of the stored rules and the levels of the stored alerts, each in the order
  // of its newest row.
  Result<std::vector<std::string>> GetRuleLevel() const;
  Result<std::vector<std::string>> GetAlertLevel() const;

 private:
  const dbmanager::PgSlot& db_;
};

}  // namespace vorn::rules
