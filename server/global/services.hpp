// What the service's components share. The application fills one Services at start and hands
// it to each component through its constructor; the process-wide names (PgSql, Redis,
// LocalConf, RemoteConf, Nacos, LocalHost) read from this one place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/global/workers.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/result.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::config {
struct LocalConfig;
struct RemoteConfig;
}  // namespace vorn::config
namespace vorn::dbmanager {
class PgPool;
class RedisClient;
}  // namespace vorn::dbmanager
namespace vorn::nacosregistry {
class NacosClient;
}

namespace vorn::global {

// The wall clock of business time (alert times, daily figures, operation states). Tests hand a
// clock of their own to the components that take one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const { return std::chrono::system_clock::now(); }
};

// The one way a change of the remote configuration reaches the components that depend on it.
// Subscribers run in the order they subscribed, one change at a time; the first that fails
// ends the change there (its error is returned, the later ones keep their previous settings).
class ConfigChanges {
 public:
  using Subscriber = std::function<vorn::Error(const config::RemoteConfig& before, const config::RemoteConfig& after)>;
  void Subscribe(Subscriber s);
  vorn::Error Publish(const config::RemoteConfig& before, const config::RemoteConfig& after) const;
  // Held by whoever applies a change, so that changes are applied one at a time.
  std::unique_lock<std::mutex> Serialize() { return std::unique_lock(serial_); }

 private:
  std::mutex serial_;
  mutable std::mutex mu_;
  std::vector<Subscriber> subscribers_;
};

struct Services {
  utils::SharedSlot<const config::LocalConfig> localConf;
  utils::SharedSlot<const config::RemoteConfig> remoteConf;
  utils::SharedSlot<dbmanager::PgPool> pgsql;
  utils::SharedSlot<dbmanager::RedisClient> redis;
  utils::SharedSlot<nacosregistry::NacosClient> nacos;
  // This instance's token in Redis locks, new with every Redis client.
  utils::SharedSlot<const std::string> redisLockValue;
  // This instance's own "ip:port", set once before serving.
  utils::SharedSlot<const std::string> localHost;
  ConfigChanges configChanges;
  Workers workers;
  std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
  // The service's own metrics, which its parts record into.
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
};

// The process's Services: the application fills it, everything else reads it.
Services& Shared();

}  // namespace vorn::global
