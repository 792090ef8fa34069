// Handlers of the host lists, the agent operations and the script results.
#pragma once

#include "server/http/context.hpp"

namespace vorn::hosts {
class AgentService;
class HostService;
}  // namespace vorn::hosts

namespace vorn::hosts {

void MonitorHostLists(const HostService& hosts, http::Context& ctx);
void NotInstalledMonitorHostList(const HostService& hosts, http::Context& ctx);
void GetBatches(const HostService& hosts, http::Context& ctx);
void GetBatchHostsBybatchId(const HostService& hosts, http::Context& ctx);
void MonitorAgentInstall(const AgentService& agents, http::Context& ctx);
void MonitorAgentUpdate(const AgentService& agents, http::Context& ctx);
void CanRemove(const AgentService& agents, http::Context& ctx);
void MonitorAgentRemove(const AgentService& agents, http::Context& ctx);
// POST /removeAgents: the platform removed hosts.
void RemoveAgents(const AgentService& agents, http::Context& ctx);
// POST /hosts/scriptResult: the gateway reports a script run.
void ScriptResult(const AgentService& agents, http::Context& ctx);

}  // namespace vorn::hosts
