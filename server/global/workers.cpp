#include "server/global/workers.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "server/logger/logger.hpp"

namespace vorn::global {

// A fixed set of threads over one queue. Requests waiting in the queue are counted and capped,
// so that an overload is refused at once instead of queueing without end; the service's own
// tasks are few and always taken. A task that throws is logged and the thread goes on.
class Workers::Pool {
 public:
  Pool(int threads, int maxQueued) : maxQueued_(maxQueued) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(task), false});
    }
    cv_.notify_one();
  }

  bool TryPostRequest(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (queuedRequests_ >= maxQueued_) return false;
    ++queuedRequests_;
    queue_.push_back({std::move(task), true});
    lock.unlock();
    cv_.notify_one();
    return true;
  }

 private:
  struct Item {
    std::function<void()> task;
    bool request;
  };

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
        if (item.request) --queuedRequests_;
      }
      try {
        item.task();
      } catch (const std::exception& e) {
        logger::Error("worker task failed: %s", e.what());
      } catch (...) {
        logger::Error("worker task failed: unknown exception");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int queuedRequests_ = 0;
  const int maxQueued_;
  std::vector<std::thread> threads_;  // run for the life of the process
};

struct Workers::Lanes {
  Pool local, remote, rulesFile;
  Lanes(int l, int r, int maxQueued)
      : local(l, maxQueued), remote(r, maxQueued), rulesFile(1, maxQueued) {}
  Pool& of(Lane lane) {
    switch (lane) {
      case Lane::Remote: return remote;
      case Lane::RulesFile: return rulesFile;
      default: return local;
    }
  }
};

Workers::Workers() = default;
// The lanes' threads may still be running tasks when the process ends: they are left alone.
Workers::~Workers() = default;

void Workers::Start(int localThreads, int remoteThreads, int maxQueued) {
  std::call_once(started_, [&] {
    lanes_ = new Lanes(localThreads > 0 ? localThreads : 16, remoteThreads > 0 ? remoteThreads : 16,
                       maxQueued > 0 ? maxQueued : 1024);
  });
}

Workers::Lanes& Workers::lanes() {
  Start(0, 0, 0);
  return *lanes_;
}

void Workers::Post(Lane lane, std::function<void()> task) { lanes().of(lane).Post(std::move(task)); }

bool Workers::TryPostRequest(Lane lane, std::function<void()> task) {
  return lanes().of(lane).TryPostRequest(std::move(task));
}

}  // namespace vorn::global
