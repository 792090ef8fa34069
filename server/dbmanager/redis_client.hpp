// The Redis client: a pool of connections to a standalone server or to the master the
// sentinels name, asked again whenever a connection breaks or the server turns read-only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::config {
struct RedisServer;
}

namespace vorn::metrics {
class Metrics;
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
  // How long a command waits for a connection when PoolSize are in use.
  std::chrono::milliseconds PoolTimeout{4000};
  // Connections open at most, whatever takes them (commands and the PING alike).
  int PoolSize = 32;
  // Counts the commands that failed (may be empty).
  std::shared_ptr<metrics::Metrics> Metrics;
};

class RedisClient {
 public:
  ~RedisClient();
  // Runs one command; a connection error is retried once on a fresh connection (and, with
  // sentinels, a freshly asked master). An error reply is returned as an error.
  Result<RedisReply> Do(const std::vector<std::string>& args);
  // PING on a connection of the pool, that must answer within the time-out (the wait for a
  // free connection included).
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

}  // namespace vorn::dbmanager
