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

WorkerPool* gPool = nullptr;
std::once_flag gPoolOnce;
int gWorkers = 0;

}  // namespace

const std::string& LocalHost() { return gLocalHost; }
void SetLocalHost(std::string host) { gLocalHost = std::move(host); }

void InitWorkers(int threads, int maxQueued) {
  std::call_once(gPoolOnce, [threads, maxQueued] {
    gWorkers = threads > 0 ? threads : 16;
    // Never destroyed: its threads serve until the process ends.
    gPool = new WorkerPool(gWorkers, maxQueued > 0 ? maxQueued : 1024);
  });
}

void PostBlocking(std::function<void()> task) {
  InitWorkers(0);
  gPool->Post(std::move(task));
}

bool TryPostRequest(std::function<void()> task) {
  InitWorkers(0);
  return gPool->TryPostRequest(std::move(task));
}

int WorkerCount() { return gWorkers; }

}  // namespace vorn::global
