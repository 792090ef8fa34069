// The agent lifecycle: install, upgrade and removal handed to the gateway, hosts forgotten, and
// the script results the gateway posts back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/features/hosts/rule_links.hpp"
#include "server/model/answers.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {
class Gateway;
}

namespace vorn::hosts {


// Fills in a script run of the given type ("1", "2" or "3") for the hosts of req: the type, a
// new task id, the time limit and the command for req's web server. When that address may not go
// into a command line the command stays empty and the run is refused: it must not be sent.
vorn::Error PrepareRun(model::MonitorOptRequest& req, const std::string& type);

// A fresh RFC 4122 version 4 identifier.
std::string NewTaskId();

inline constexpr int64_t kScriptTimeout = 300;
inline constexpr const char* kBadWebAddress = "webIp不是合法的主机地址";

class AgentService {
 public:
  AgentService(const service::Gateway& gateway, const hosts::HostRepository& repo, const hosts::opstate::OpStates& states,
               const hosts::RuleLinks& rules)
      : gateway_(gateway), repo_(repo), states_(states), rules_(rules) {}

  // Each operation below fails with the text the caller is answered with.
  vorn::Error Install(model::MonitorOptRequest req) const;
  // Installs the agent on the hosts of a rule that lack it (nothing when there are none).
  vorn::Error InstallOnRuleHosts(const std::string& token, const std::string& webIp,
                                 const std::vector<model::RuleTarget>& targets) const;
  // Upgrades the hosts without an operation under way; the others make it fail after the run.
  vorn::Error Upgrade(model::MonitorOptRequest req) const;
  // The hosts that rules still target (they may not lose the agent).
  Result<std::vector<int64_t>> HostsKeptByRules(const std::vector<int64_t>& hostIds) const;
  // Removes the agent from the hosts without rules and without an operation under way.
  vorn::Error Remove(model::MonitorOptRequest req) const;
  // Forgets hosts the platform removed: their rule targets and records go, then the rules file
  // is rebuilt (after the tally, without waiting for it).
  model::RemoveTally ForgetHosts(const std::vector<int64_t>& hostIds) const;
  // Records a script's outcome. The text of the answer, or empty when the type is unknown and
  // the caller gets no envelope.
  Result<std::string> RecordScriptResult(const model::MonitorOptResponse& resp) const;

 private:
  const service::Gateway& gateway_;
  const hosts::HostRepository& repo_;
  const hosts::opstate::OpStates& states_;
  const hosts::RuleLinks& rules_;
};

}  // namespace vorn::hosts
