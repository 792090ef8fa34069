// The monitored-host records: hosts that carry the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::dao {

Result<std::vector<model::MonitorHostLists>> MonitorHostAll();
// The host id of each monitored-host record of the given platform host ids (one per record, in
// no particular order).
Result<std::vector<int64_t>> MonitoredHostIds(const std::vector<int64_t>& hostIds);
vorn::Error AgentRegister(const std::string& version, const model::MonitorOptResponse& resp);
vorn::Error AgentUpdate(const std::string& hostId, const std::string& version, const model::MonitorOptResponse& resp);
vorn::Error AgentRemove(const std::string& hostId, const model::MonitorOptResponse& resp);
Result<bool> IsExistHostId(int64_t hostId);

}  // namespace vorn::dao
