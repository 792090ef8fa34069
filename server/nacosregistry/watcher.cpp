/*
 * Turns repeated reads of instance lists into a bounded queue of create, update and delete
 * results. Each subscription has a thread that polls the source and passes a changed list or an
 * error to callBackHandle, which compares the list with the cache for that service and queues at
 * most one result for Next. The queue and exit flag are guarded by mu_, the cache by cacheMu_, and
 * a subscription's last list by its own mutex. Stop wakes all waiters and joins the threads.
 */
#include "server/nacosregistry/watcher.hpp"

#include <algorithm>

#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacosregistry {
namespace {

// The service record of one instance.
http::Service serviceOf(const nacos::Instance& in) {
  http::Service s;
  s.Name = in.ServiceName;
  s.Version = "latest";
  s.Metadata = in.Metadata;
  s.Nodes.push_back(
      http::Node{in.InstanceId, utils::url::JoinHostPort(in.Ip, std::to_string(in.Port)), in.Metadata});
  return s;
}

}  // namespace

Result<std::unique_ptr<NacosWatcher>> NewNacosWatcherWith(std::vector<std::string> services, InstanceSource source,
                                                          WatchOptions wo) {
  std::unique_ptr<NacosWatcher> w(new NacosWatcher());
  // Options and source must be in place before the first subscribe, because that starts a thread
  // which reads them without a lock.
  w->wo_ = std::move(wo);
  w->source_ = std::move(source);
  if (w->wo_.Param) {
    w->subscribe(*w->wo_.Param);
    return w;
  }
  w->Doms = std::move(services);
  for (const auto& name : w->Doms) w->subscribe(SubscribeParam{name, "", {}});
  return w;
}

Result<std::unique_ptr<NacosWatcher>> NewNacosWatcher(NacosClient& n, WatchOptions wo) {
  std::vector<std::string> names;
  // A ready-made parameter replaces the per-service subscriptions, so the service list is not
  // requested at all.
  if (!wo.Param) {
    auto list = n.ListServices();
    if (!list) return list.error();
    for (const auto& s : *list) names.push_back(s.Name);
  }
  auto naming = n.NamingClient;
  return NewNacosWatcherWith(
      std::move(names),
      [naming](const SubscribeParam& p) -> Result<std::vector<nacos::Instance>> {
        if (!naming) return vorn::Error("naming client not initialized");
        return naming->GetService(p.ServiceName, p.Clusters, p.GroupName);
      },
      std::move(wo));
}

NacosWatcher::~NacosWatcher() { Stop(); }

// A subscription: the service's list is read every poll interval and handed to the callback
// when it differs from the last one read (a failed read is handed over as an error).
void NacosWatcher::subscribe(SubscribeParam p) {
  // The thread keeps a reference to this element; holding it by unique_ptr keeps its address fixed
  // while the vector grows.
  auto& s = *subscribed_.emplace_back(std::make_unique<Subscription>());
  s.param = std::move(p);
  subscriptions_.emplace_back([this, &s] {
    std::unique_lock lock(mu_);
    while (!exit_) {
      // Released during the poll because a change ends in queue, which locks mu_ itself; holding
      // it here would deadlock the thread.
      lock.unlock();
      poll(s);
      lock.lock();
      // The condition variable is shared with the queue, so the predicate keeps queue traffic from
      // cutting the interval short; only a stop does.
      cv_.wait_for(lock, wo_.PollInterval, [this] { return exit_; });
    }
  });
}

void NacosWatcher::poll(Subscription& s) {
  // Keeps RunOnce and the timed poll from comparing against the same last list at once. It stays
  // held through the callback, even while that waits on a full queue.
  std::lock_guard lock(s.mu);
  auto list = source_(s.param);
  // An error leaves last untouched, so a later read that returns the same list as before the
  // failure reports nothing.
  if (!list) {
    callBackHandle({}, list.error());
  } else if (!s.last || *s.last != *list) {
    s.last = *list;
    callBackHandle(*list, {});
  }
}

void NacosWatcher::RunOnce() {
  for (auto& s : subscribed_) {
    {
      std::lock_guard lock(mu_);
      if (exit_) return;
    }
    poll(*s);
  }
}

bool NacosWatcher::queue(WatchResult r) {
  std::unique_lock lock(mu_);
  // A full queue holds the notification back until a result is taken (or the watcher stops).
  cv_.wait(lock, [this] { return exit_ || next_.size() < kWatchQueue; });
  if (exit_) return false;
  next_.push_back(std::move(r));
  cv_.notify_all();
  return true;
}

Result<WatchResult> NacosWatcher::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return exit_ || !next_.empty(); });
  // Stopping wins over waiting results: whatever is still queued is no longer handed out.
  if (exit_) return vorn::Error("watcher stopped");
  WatchResult r = std::move(next_.front());
  next_.pop_front();
  // Wakes a poll held back by a full queue.
  cv_.notify_all();
  return r;
}

void NacosWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    if (exit_) return;
    exit_ = true;
  }
  cv_.notify_all();
  // Stop may run on a subscription's own thread, which cannot join itself.
  for (auto& t : subscriptions_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void NacosWatcher::callBackHandle(const std::vector<nacos::Instance>& services, const vorn::Error& err) {
  if (err) {
    logger::StdoutStamped("nacos watcher call back handle error:" + err.text());
    return;
  }
  if (services.empty()) return;  // names no service
  const std::string name = services[0].ServiceName;
  // Compared through a copy, so that cacheMu_ is not held while queue blocks.
  std::vector<nacos::Instance> cached;
  bool known = false;
  {
    std::shared_lock lock(cacheMu_);
    auto it = cacheServices_.find(name);
    if (it != cacheServices_.end()) {
      known = true;
      cached = it->second;
    }
  }
  if (!known) {
    {
      std::unique_lock lock(cacheMu_);
      cacheServices_[name] = services;
    }
    queue(WatchResult{"create", serviceOf(services[0])});
    return;
  }
  // New and changed instances come before missing ones: with a and b cached, a list of a and c
  // queues a create for c and returns before the delete loop.
  for (const auto& in : services) {
    auto same = std::find_if(cached.begin(), cached.end(), [&](const auto& c) { return c.InstanceId == in.InstanceId; });
    if (same == cached.end()) {
      {
        std::unique_lock lock(cacheMu_);
        cacheServices_[name].push_back(in);
      }
      queue(WatchResult{"create", serviceOf(in)});
      return;
    }
    if (!(*same == in)) {
      queue(WatchResult{"update", serviceOf(in)});
      return;
    }
  }
  for (size_t i = 0; i < cached.size(); ++i) {
    const auto& c = cached[i];
    if (c.InstanceId.empty()) continue;  // a slot blanked by an earlier delete
    bool present = std::any_of(services.begin(), services.end(), [&](const auto& in) { return in.InstanceId == c.InstanceId; });
    if (present) continue;
    queue(WatchResult{"delete", serviceOf(c)});
    std::unique_lock lock(cacheMu_);
    // Index i was found in the copy but still fits the live vector, since slots are appended or
    // blanked, never erased.
    auto& slots = cacheServices_[name];
    if (i < slots.size()) slots[i] = nacos::Instance{};  // the slot stays, empty
    return;
  }
}

}  // namespace vorn::nacosregistry
