// The agent lifecycle: install, upgrade and removal handed to the gateway, hosts forgotten, and
// the script results the gateway posts back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

// Fills in an install request for the hosts of req (type, a new task id, the time limit and the
// command for its web server) and hands it to the gateway. Fails before sending when the web
// server address may not go into a command line.
vorn::Error InstallAgents(model::MonitorOptRequest req);

// Deletes the rule targets of each host; the ids whose deletion failed, in order.
std::vector<int64_t> RemoveAgentToDeleteRule(const std::vector<int64_t>& hostIds);

// A fresh RFC 4122 version 4 identifier.
std::string NewTaskId();

inline constexpr int64_t kScriptTimeout = 300;
inline constexpr const char* kBadWebAddress = "webIp不是合法的主机地址";

}  // namespace vorn::service
