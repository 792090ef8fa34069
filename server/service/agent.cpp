/*
 * Hands agent install requests to the gateway and deletes the rule targets of hosts. The web
 * address is checked first because it becomes part of a command line.
 */
#include "server/service/agent.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/dao/dao.hpp"
#include "server/service/agentcmd.hpp"
#include "server/service/gateway.hpp"

namespace vorn::service {

std::string NewTaskId() {
  // The generator is not safe to share between threads, so each thread keeps its own.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

vorn::Error InstallAgents(model::MonitorOptRequest req) {
  if (!IsPlainWebAddress(req.WebIP)) return vorn::Error(kBadWebAddress);
  req.Type = std::string(kOptInstall);  // (assigning the literal trips a false -Wrestrict in g++ 12)
  req.TaskId = NewTaskId();
  req.Timeout = kScriptTimeout;
  req.Command = InstallCommand(req.WebIP);
  return RunScripts(req.AuthToken, req);
}

std::vector<int64_t> RemoveAgentToDeleteRule(const std::vector<int64_t>& hostIds) {
  std::vector<int64_t> failed;
  // One failure does not stop the remaining hosts.
  for (int64_t id : hostIds)
    if (dao::RemoveAgentToDeleteRule(id)) failed.push_back(id);
  return failed;
}

}  // namespace vorn::service
