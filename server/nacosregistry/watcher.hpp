// Watching registered services: each service's instance list is polled, and a change is
// reported as a create, update or delete of one instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http/webservice.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/utils/result.hpp"

namespace vorn::nacosregistry {

class NacosClient;

struct WatchResult {
  std::string Action;  // "create", "update" or "delete"
  http::Service Service;
};

// What a subscription names; a ready-made one may come with the options.
struct SubscribeParam {
  std::string ServiceName;
  std::string GroupName;
  std::vector<std::string> Clusters;
};

struct WatchOptions {
  std::string Service;  // kept, not used to narrow the subscriptions
  std::optional<SubscribeParam> Param;
  std::chrono::milliseconds PollInterval{10000};
};

// How a subscription gets instance lists; the client's naming API unless a test says otherwise.
using InstanceSource = std::function<Result<std::vector<nacos::Instance>>(const SubscribeParam&)>;

class NacosWatcher {
 public:
  ~NacosWatcher();
  NacosWatcher(const NacosWatcher&) = delete;
  NacosWatcher& operator=(const NacosWatcher&) = delete;

  // Blocks until a result is queued, or fails with "watcher stopped" once stopped.
  Result<WatchResult> Next();
  // Ends the subscriptions; a second call does nothing.
  void Stop();
  // Polls every subscription once now, on the caller's thread, as its next timed poll would
  // (a changed list is handed to the callback, a failed read reported); the timed polls go on.
  // After a stop it does nothing.
  void RunOnce();
  // One notification of a subscription: a service's instance list, or an error.
  void callBackHandle(const std::vector<nacos::Instance>& services, const vorn::Error& err);

 private:
  friend Result<std::unique_ptr<NacosWatcher>> NewNacosWatcher(NacosClient& n, WatchOptions wo);
  friend Result<std::unique_ptr<NacosWatcher>> NewNacosWatcherWith(std::vector<std::string> services,
                                                                    InstanceSource source, WatchOptions wo);
  // One subscription: what it names and the list its last successful poll read.
  struct Subscription {
    SubscribeParam param;
    std::mutex mu;  // one poll of it at a time
    std::optional<std::vector<nacos::Instance>> last;
  };

  NacosWatcher() = default;
  void subscribe(SubscribeParam p);
  void poll(Subscription& s);
  bool queue(WatchResult r);

  WatchOptions wo_;
  InstanceSource source_;
  std::mutex mu_;  // the queue and the exit signal
  std::condition_variable cv_;
  std::deque<WatchResult> next_;  // at most 10 waiting
  bool exit_ = false;
  std::shared_mutex cacheMu_;
  std::map<std::string, std::vector<nacos::Instance>> cacheServices_;
  std::vector<std::string> Doms;
  std::vector<std::unique_ptr<Subscription>> subscribed_;
  std::vector<std::thread> subscriptions_;
};

inline constexpr size_t kWatchQueue = 10;

Result<std::unique_ptr<NacosWatcher>> NewNacosWatcher(NacosClient& n, WatchOptions wo);
// The same over a list of services and a source of instance lists (tests).
Result<std::unique_ptr<NacosWatcher>> NewNacosWatcherWith(std::vector<std::string> services, InstanceSource source,
                                                          WatchOptions wo);

}  // namespace vorn::nacosregistry
