// The rules' side of what the agent's lifecycle asks of them.
#pragma once

#include "server/features/hosts/rule_links.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rulesfile.hpp"

namespace vorn::rules {

// Lets the hosts feature reach rules through its own interface. Both references are only borrowed,
// so the repository and the rules file must outlive this object.
class HostLinks final : public hosts::RuleLinks {
 public:
  HostLinks(const RuleRepository& repo, RulesFile& rulesFile) : repo_(repo), rulesFile_(rulesFile) {}

  Result<bool> HostHasRules(int64_t hostId) const override { return repo_.IpIsExistRule(hostId); }
  vorn::Error ForgetHostTargets(int64_t hostId) const override { return repo_.RemoveAgentToDeleteRule(hostId); }
  // The empty callback drops the outcome, so the caller does not learn whether the rebuild
  // succeeded.
  void RebuildAfterRemoval() const override { rulesFile_.RequestRebuild([](const vorn::Error&) {}); }

 private:
  const RuleRepository& repo_;
  RulesFile& rulesFile_;
};

}  // namespace vorn::rules
