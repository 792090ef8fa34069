// Handlers of the host lists, the agent operations and the script results.
#pragma once

#include "server/http/context.hpp"

namespace vorn::service {
class AgentService;
class HostService;
}  // namespace vorn::service

namespace vorn::controller {

void MonitorHostLists(const service::HostService& hosts, http::Context& ctx);
void NotInstalledMonitorHostList(const service::HostService& hosts, http::Context& ctx);
void GetBatches(const service::HostService& hosts, http::Context& ctx);
void GetBatchHostsBybatchId(const service::HostService& hosts, http::Context& ctx);
void MonitorAgentInstall(const service::AgentService& agents, http::Context& ctx);
void MonitorAgentUpdate(const service::AgentService& agents, http::Context& ctx);
void CanRemove(const service::AgentService& agents, http::Context& ctx);
void MonitorAgentRemove(const service::AgentService& agents, http::Context& ctx);
// POST /removeAgents: the platform removed hosts.
void RemoveAgents(const service::AgentService& agents, http::Context& ctx);
// POST /hosts/scriptResult: the gateway reports a script run.
void ScriptResult(const service::AgentService& agents, http::Context& ctx);

}  // namespace vorn::controller
