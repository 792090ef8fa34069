// The process's Redis client and lock token, and the commands the service runs on them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/dbmanager/redis_client.hpp"
#include "server/utils/result.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::dbmanager {

// New lock token (the services' redisLockValue), new client (its pool sized by opts; the
// metrics are the process's), PING within dialTimeout, then publish the client.
vorn::Error RedisInit(const config::RedisServer& conf, RedisOptions opts = {});

// The commands the service runs, on the client a slot holds (a reload of the settings replaces
// the client whole) with the lock token of that client; values are text.
class RedisStore {
 public:
  RedisStore(const utils::SharedSlot<RedisClient>& client, const utils::SharedSlot<const std::string>& lockValue)
      : client_(client), lockValue_(lockValue) {}

  // This instance's lock token.
  std::string LockValue() const;
  // SET key value NX with the expiry (EX whole seconds, PX otherwise, none for 0).
  Result<bool> GetLock(const std::string& key, const std::string& value, std::chrono::nanoseconds expiry) const;
  // Deletes the key only while it still holds value.
  vorn::Error ReleaseLock(const std::string& key, const std::string& value) const;
  // EXISTS; a command error reads as false.
  bool IsExistKey(const std::string& key) const;
  // SETEX key seconds text (overwrites; below a second is raised to one).
  vorn::Error SetEX(const std::string& key, const std::string& text, std::chrono::nanoseconds expiry) const;
  // GET; nothing without error when the key is missing.
  Result<std::optional<std::string>> Get(const std::string& key) const;
  // EXISTS, then DEL when present.
  vorn::Error Delete(const std::string& key) const;

 private:
  Result<RedisReply> run(const std::vector<std::string>& args) const;

  const utils::SharedSlot<RedisClient>& client_;
  const utils::SharedSlot<const std::string>& lockValue_;
};

// The current client (empty before the first RedisInit).
std::shared_ptr<RedisClient> Redis();
void SetRedis(std::shared_ptr<RedisClient> client);

}  // namespace vorn::dbmanager
