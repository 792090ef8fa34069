/*
 * Forwards the process-wide shorthands to the one shared Services, its local host slot and its
 * worker lanes.
 */
#include "server/global/global.hpp"

#include <malloc.h>

#include <atomic>

#include "server/global/services.hpp"

namespace vorn::global {

std::string LocalHost() {
  auto h = Shared().localHost.load();
  // Empty until the address is set.
  return h ? *h : std::string();
}
void SetLocalHost(std::string host) { Shared().localHost.store(std::make_shared<const std::string>(std::move(host))); }

void PostBlocking(std::function<void()> task) { Shared().workers.Post(Lane::Local, std::move(task)); }
void Post(Lane lane, std::function<void()> task) { Shared().workers.Post(lane, std::move(task)); }
bool TryPostRequest(Lane lane, std::function<void()> task) {
  return Shared().workers.TryPostRequest(lane, std::move(task));
}

void GiveMemoryBack() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  PostBlocking([] {
    // Cleared before the trim, not after, so that a large request ending while the trim runs can
    // queue another.
    pending.store(false);
    ::malloc_trim(0);
  });
}

}  // namespace vorn::global
