// What the agent's lifecycle asks of the rules, which sit above the hosts: whether rules target a
// host, forgetting a removed host's targets, and the rebuild of the rules file that a removal
// asks for. The rules implement it; the application hands it over.
#pragma once

#include <cstdint>

#include "server/utils/result.hpp"

namespace vorn::hosts {

class RuleLinks {
 public:
  virtual ~RuleLinks() = default;
  // Whether the address of the host with an installed agent is the target of any rule.
  virtual Result<bool> HostHasRules(int64_t hostId) const = 0;
  // The rule targets of the host go.
  virtual vorn::Error ForgetHostTargets(int64_t hostId) const = 0;
  // The rules file is rebuilt (rules left without hosts go), without waiting for it.
  virtual void RebuildAfterRemoval() const = 0;
};

}  // namespace vorn::hosts
