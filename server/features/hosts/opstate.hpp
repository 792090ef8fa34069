// The operation going on on a host (an agent upgrade or removal handed to the gateway), kept in
// Redis for five minutes. Writes and existence checks run under the lock all instances share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/dbmanager/redis.hpp"
#include "server/global/services.hpp"
#include "server/utils/result.hpp"

namespace vorn::hosts::opstate {

inline constexpr const char* LockKey = "monitor_lock_key";
inline constexpr std::chrono::seconds LockExpiration{60};
inline constexpr std::chrono::seconds StateLifetime{300};
inline constexpr const char* kUpgrading = "正在升级";
inline constexpr const char* kRemoving = "正在卸载";

// "monitor:id-42"
std::string MonitorKey(int64_t hostId);

// The hosts split into those with a state (busy) and those without (free), in input order.
struct HostsByState {
  std::vector<int64_t> Busy;
  std::vector<int64_t> Free;
};

// The kept states, in Redis as the JSON of a MonitorAgentInfo; the time a state was set in is
// read from the clock.
class OpStates {
 public:
  OpStates(const dbmanager::RedisStore& redis, const global::Clock& clock) : redis_(redis), clock_(clock) {}

  // Records status for each host. The lock held elsewhere: nothing is recorded, no error.
  vorn::Error Set(const std::vector<int64_t>& hostIds, const std::string& status) const;
  // The states shown beside hosts in a listing, one per id, read without the lock: empty when
  // none is kept or the stored value is unreadable. Once Redis itself fails the remaining hosts
  // are not asked, so that an unreachable Redis costs a listing one time-out, not one per host;
  // that is logged once.
  std::vector<std::string> StatesForListing(const std::vector<int64_t>& hostIds) const;
  // Forgets the host's state (hostId in decimal). The lock held elsewhere: nothing, no error.
  vorn::Error Delete(const std::string& hostId) const;
  // Without the lock every host counts as free.
  HostsByState IsExistKey(const std::vector<int64_t>& hostIds) const;

 private:
  const dbmanager::RedisStore& redis_;
  const global::Clock& clock_;
};

// A list of ids as the log lines print it: [1 2 3]
std::string IdList(const std::vector<int64_t>& ids);

}  // namespace vorn::hosts::opstate
