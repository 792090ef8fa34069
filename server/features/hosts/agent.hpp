// The agent lifecycle: install, upgrade and removal handed to the gateway, hosts forgotten, and
// the script results the gateway posts back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

// Fills in a script run of the given type ("1", "2" or "3") for the hosts of req: the type, a
// new task id, the time limit and the command for req's web server. When that address may not go
// into a command line the command stays empty and the run is refused: it must not be sent.
vorn::Error PrepareRun(model::MonitorOptRequest& req, const std::string& type);

// PrepareRun for an install, then the hand-over to the gateway.
vorn::Error InstallAgents(model::MonitorOptRequest req);

// Deletes the rule targets of each host; the ids whose deletion failed, in order.
std::vector<int64_t> RemoveAgentToDeleteRule(const std::vector<int64_t>& hostIds);

// A fresh RFC 4122 version 4 identifier.
std::string NewTaskId();

inline constexpr int64_t kScriptTimeout = 300;
inline constexpr const char* kBadWebAddress = "webIp不是合法的主机地址";

}  // namespace vorn::service
