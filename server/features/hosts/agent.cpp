#include "server/features/hosts/agent.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/features/hosts/agentcmd.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/gateway/gateway.hpp"

namespace vorn::service {

std::string NewTaskId() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

vorn::Error PrepareRun(model::MonitorOptRequest& req, const std::string& type) {
  req.Type = type;
  req.TaskId = NewTaskId();
  req.Timeout = kScriptTimeout;
  req.Command.clear();
  if (!IsPlainWebAddress(req.WebIP)) return vorn::Error(kBadWebAddress);
  if (type == kOptInstall) {
    req.Command = InstallCommand(req.WebIP);
  } else if (type == kOptUpgrade) {
    req.Command = UpgradeCommand(req.WebIP);
  } else {
    req.Command = RemovalCommand(req.WebIP);
  }
  return {};
}

vorn::Error InstallAgents(model::MonitorOptRequest req) {
  if (auto err = PrepareRun(req, kOptInstall)) return err;
  return RunScripts(req.AuthToken, req);
}

std::vector<int64_t> RemoveAgentToDeleteRule(const std::vector<int64_t>& hostIds) {
  std::vector<int64_t> failed;
  for (int64_t id : hostIds)
    if (dao::RemoveAgentToDeleteRule(id)) failed.push_back(id);
  return failed;
}

}  // namespace vorn::service
