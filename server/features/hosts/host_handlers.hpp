// Handlers of the host lists, the agent operations and the script results.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

void MonitorHostLists(http::Context& ctx);
void NotInstalledMonitorHostList(http::Context& ctx);
void GetBatches(http::Context& ctx);
void GetBatchHostsBybatchId(http::Context& ctx);

void MonitorAgentInstall(http::Context& ctx);
void MonitorAgentUpdate(http::Context& ctx);
void CanRemove(http::Context& ctx);
void MonitorAgentRemove(http::Context& ctx);
void RemoveAgents(http::Context& ctx);

void ScriptResult(http::Context& ctx);

}  // namespace vorn::controller
