// The monitored-host records: hosts that carry the agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/dbmanager/pgpool.hpp"
#include "server/global/services.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::hosts {

// The records over the pool; registration times read the clock.
class HostRepository {
 public:
  HostRepository(const dbmanager::PgSlot& db, const global::Clock& clock) : db_(db), clock_(clock) {}

  Result<std::vector<model::MonitorHostLists>> MonitorHostAll() const;
  // The host id of each monitored-host record of the given platform host ids (one per record, in
  // no particular order).
  Result<std::vector<int64_t>> MonitoredHostIds(const std::vector<int64_t>& hostIds) const;
  vorn::Error AgentRegister(const std::string& version, const model::MonitorOptResponse& resp) const;
  vorn::Error AgentUpdate(const std::string& hostId, const std::string& version,
                          const model::MonitorOptResponse& resp) const;
  vorn::Error AgentRemove(const std::string& hostId, const model::MonitorOptResponse& resp) const;
  Result<bool> IsExistHostId(int64_t hostId) const;

 private:
  const dbmanager::PgSlot& db_;
  const global::Clock& clock_;
};

}  // namespace vorn::hosts
