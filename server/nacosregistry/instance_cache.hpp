// A service's usable instances kept in memory, so that a call on the service does not first ask
// the configuration center where it is: the list is read again on a thread of its own every
// period, an instance is chosen by weight as the naming client chooses, and an instance that
// failed a call is left out until the next read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/nacosregistry/instance_choice.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/utils/result.hpp"

namespace vorn::nacosregistry {

class InstanceCache {
 public:
  // The usable instances (healthy, enabled, a positive weight) as the center lists them now; an
  // error when it cannot be asked or lists none.
  using Source = std::function<Result<std::vector<nacos::Instance>>()>;
  // Asks the center for one instance ("ip:port"), as a caller does without the cache.
  using Ask = std::function<Result<std::string>()>;

  // service names the instances in the log. A period of zero keeps the default of 10 s.
  InstanceCache(std::string service, Source source, std::chrono::milliseconds period = {});
  ~InstanceCache();
  InstanceCache(const InstanceCache&) = delete;
  InstanceCache& operator=(const InstanceCache&) = delete;

  // Starts the reads: one at once, then one every period, on the cache's own thread. A second
  // call, or one after Stop, does nothing.
  void Start();
  // Ends the reads; a read under way finishes first (within the center client's time-out).
  void Stop();
  // One read now, on the caller's thread. A failed read (or an empty list) empties the cache,
  // so that callers ask the center again and get its answer, as without the cache.
  void Refresh();

  // An instance of the kept list; when the list is empty, what ask says (generation 0).
  Result<ChosenInstance> Locate(const Ask& ask) const;
  // A call on chosen got no answer (no connection, or none in time): the instance is left out
  // until the next read, unless it is the last one left. Instances that ask gave are not kept.
  void Failed(const ChosenInstance& chosen, const vorn::Error& err);

  std::chrono::milliseconds Period() const { return period_; }

 private:
  void run();

  const std::string service_;
  const Source source_;
  const std::chrono::milliseconds period_;

  mutable std::mutex mu_;  // choice_ and the read order; never held across a read
  InstanceChoice choice_;
  uint64_t readsStarted_ = 0;
  uint64_t readApplied_ = 0;
  bool lastReadFailed_ = false;

  std::mutex runMu_;  // the thread and its stop signal
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorn::nacosregistry
