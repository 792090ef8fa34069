// The Redis client (standalone or through sentinels), the instance's lock token, and the few
// commands the service uses.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::config {
struct RedisServer;
}

namespace vorn::dbmanager {

struct RedisReply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  long long integer = 0;
  std::string str;
  std::vector<RedisReply> elements;
};

struct RedisOptions {
  std::chrono::milliseconds DialTimeout{5000};
  std::chrono::milliseconds ReadTimeout{3000};
  std::chrono::milliseconds PoolTimeout{4000};
  int PoolSize = 32;
};

class RedisClient {
 public:
  ~RedisClient();
  // Runs one command; a connection error is retried once on a fresh connection (and, with
  // sentinels, a freshly asked master). An error reply is returned as an error.
  Result<RedisReply> Do(const std::vector<std::string>& args);
  // PING that must answer within the time-out.
  vorn::Error Ping(std::chrono::nanoseconds timeout);
  // The address commands currently go to.
  std::string Address();

 private:
  friend Result<std::shared_ptr<RedisClient>> NewRedisClient(const config::RedisServer& conf, const RedisOptions& opts);
  struct Impl;
  explicit RedisClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<RedisClient>> NewRedisClient(const config::RedisServer& conf, const RedisOptions& opts = {});
// New lock token, new client, PING within dialTimeout, then publish the client.
vorn::Error RedisInit(const config::RedisServer& conf);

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
