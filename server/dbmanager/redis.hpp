// The process's Redis client, the instance's lock token, and the few commands the service uses.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/dbmanager/redis_client.hpp"
#include "server/utils/result.hpp"

namespace vorn::dbmanager {

// New lock token, new client (its pool sized by opts; the metrics are the process's), PING
// within dialTimeout, then publish the client.
vorn::Error RedisInit(const config::RedisServer& conf, RedisOptions opts = {});

// This instance's lock token (a new one per RedisInit).
std::string LockValue();

// SET key value NX with the expiry (EX whole seconds, PX otherwise, none for 0).
Result<bool> GetLock(const std::string& key, const std::string& value, std::chrono::nanoseconds expiry);
// Deletes the key only while it still holds value.
vorn::Error ReleaseLock(const std::string& key, const std::string& value);
// EXISTS; a command error reads as false.
bool IsExistKey(const std::string& key);
// SETEX key seconds json (overwrites).
vorn::Error SetEX(const std::string& key, const boost::json::value& value, std::chrono::nanoseconds expiry);
// GET and decode; nothing without error when the key is missing. A value that is not JSON is an
// error of kind InvalidData whose text starts with kInvalidStoredValue.
inline constexpr const char* kInvalidStoredValue = "invalid character in stored value";
Result<std::optional<boost::json::value>> Get(const std::string& key);
// EXISTS, then DEL when present.
vorn::Error Delete(const std::string& key);

// The current client (empty before the first RedisInit).
std::shared_ptr<RedisClient> Redis();
void SetRedis(std::shared_ptr<RedisClient> client);

}  // namespace vorn::dbmanager
