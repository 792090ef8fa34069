#include "server/global/workers.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "server/logger/logger.hpp"

namespace vorn::global {

// Up to a fixed number of threads over one queue, each started when a task finds no thread
// waiting (an idle service keeps only the few its start-up used: every thread's stack and
// thread-local blocks are resident memory). Requests waiting in the queue are counted and
// capped, so that an overload is refused at once instead of queueing without end; the
// service's own tasks are few and always taken. A task that throws is logged and the thread
// goes on.
class Workers::Pool {
 public:
  Pool(int threads, int maxQueued) : maxThreads_(static_cast<size_t>(threads)), maxQueued_(maxQueued) {
    threads_.reserve(maxThreads_);
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(task), false});
      growIfNeeded();
    }
    cv_.notify_one();
  }

  bool TryPostRequest(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (queuedRequests_ >= maxQueued_) return false;
      ++queuedRequests_;
      queue_.push_back({std::move(task), true});
      growIfNeeded();
    }
    cv_.notify_one();
    return true;
  }

 private:
  struct Item {
    std::function<void()> task;
    bool request;
  };

  // Under mu_: one more thread when the queue holds more tasks than threads wait for them. A
  // thread the system refuses (its limits reached) is not fatal: the task waits for the threads
  // there are, and the next task tries again.
  void growIfNeeded() {
    if (queue_.size() <= waiting_ || threads_.size() >= maxThreads_) return;
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
    }
  }

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait(lock, [this] { return !queue_.empty(); });
        --waiting_;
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
  size_t waiting_ = 0;  // threads waiting for a task
  int queuedRequests_ = 0;
  const size_t maxThreads_;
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
