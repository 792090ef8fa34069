#include "server/global/global.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/logger/logger.hpp"

namespace vorn::global {
namespace {

std::string gLocalHost;

// A fixed set of threads over one queue. Requests waiting in the queue are counted and capped,
// so that an overload is refused at once instead of queueing without end; the service's own
// tasks are few and always taken. A task that throws is logged and the thread goes on.
class WorkerPool {
 public:
  WorkerPool(int threads, int maxQueued) : maxQueued_(maxQueued) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  void Post(std::function<void()> task) { push(std::move(task), false); }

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

  void push(std::function<void()> task, bool request) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(task), request});
    }
    cv_.notify_one();
  }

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

struct Lanes {
  WorkerPool local, remote, rulesFile;
  int localThreads, remoteThreads;
  Lanes(int l, int r, int maxQueued)
      : local(l, maxQueued), remote(r, maxQueued), rulesFile(1, maxQueued), localThreads(l), remoteThreads(r) {}
  WorkerPool& of(Lane lane) {
    switch (lane) {
      case Lane::Remote: return remote;
      case Lane::RulesFile: return rulesFile;
      default: return local;
    }
  }
};

Lanes* gLanes = nullptr;
std::once_flag gLanesOnce;

Lanes& lanes() {
  InitWorkers(0, 0);
  return *gLanes;
}

}  // namespace

const std::string& LocalHost() { return gLocalHost; }
void SetLocalHost(std::string host) { gLocalHost = std::move(host); }

void InitWorkers(int localThreads, int remoteThreads, int maxQueued) {
  std::call_once(gLanesOnce, [=] {
    // Never destroyed: their threads serve until the process ends.
    gLanes = new Lanes(localThreads > 0 ? localThreads : 16, remoteThreads > 0 ? remoteThreads : 16,
                       maxQueued > 0 ? maxQueued : 1024);
  });
}

void PostBlocking(std::function<void()> task) { lanes().local.Post(std::move(task)); }

void Post(Lane lane, std::function<void()> task) { lanes().of(lane).Post(std::move(task)); }

bool TryPostRequest(Lane lane, std::function<void()> task) { return lanes().of(lane).TryPostRequest(std::move(task)); }

int WorkerCount(Lane lane) {
  switch (lane) {
    case Lane::Remote: return lanes().remoteThreads;
    case Lane::RulesFile: return 1;
    default: return lanes().localThreads;
  }
}

}  // namespace vorn::global
