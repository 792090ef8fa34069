// Runs one job for any number of callers without running it twice at once. A caller that
// comes while a run is going on waits for the next run, which starts as soon as the current
// one ends and answers everybody who came meanwhile: every answer comes from a run that
// started after its request, and a burst of requests costs two runs, not one per request.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::utils {

template <class R>
class Coalescer {
 public:
  using Job = std::function<R()>;
  using Callback = std::function<void(const R&)>;
  // Starts the run loop on some thread (a worker); the loop ends when nobody waits any more.
  using Spawn = std::function<void(std::function<void()>)>;

  Coalescer(Job job, Spawn spawn) : job_(std::move(job)), spawn_(std::move(spawn)) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // The job must not throw; callbacks run on the loop's thread.
  void Request(Callback done) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(done));
      if (running_) return;
      running_ = true;
    }
    spawn_([this] { loop(); });
  }

 private:
  void loop() {
    for (;;) {
      std::vector<Callback> batch;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      const R result = job_();
      for (auto& done : batch) done(result);
    }
  }

  Job job_;
  Spawn spawn_;
  std::mutex mu_;
  std::vector<Callback> waiting_;
  bool running_ = false;
};

}  // namespace vorn::utils
