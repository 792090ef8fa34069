#include "server/app/health.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/http/router.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/cidr.hpp"

namespace vorn::app {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct Readiness::Shared {
  struct State {
    bool running = false;
    bool asked = false;  // a probe found the last result old: run again now
    Clock::time_point runStart;
    Clock::time_point runEnd;
    bool ok = true;
    std::string error;
    bool reportedOk = true;  // what the log last said
  };

  Shared(std::vector<Dependency> d, std::chrono::milliseconds p)
      : deps(std::move(d)), period(p), states(deps.size()) {
    for (auto& s : states) s.runEnd = Clock::now();
  }

  const std::vector<Dependency> deps;
  const std::chrono::milliseconds period;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  bool stop = false;
  int live = 0;  // threads not yet ended

  bool usable(size_t i, Clock::time_point now) const {
    const auto& s = states[i];
    if (s.running && now - s.runStart > deps[i].timeout) return false;
    return s.ok;
  }

  // Logs each dependency whose usability changed since the log last said.
  void report() {
    struct Change {
      size_t i;
      bool ok;
      std::string error;
    };
    std::vector<Change> changes;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (size_t i = 0; i < deps.size(); ++i) {
        const bool ok = usable(i, now);
        if (ok == states[i].reportedOk) continue;
        states[i].reportedOk = ok;
        std::string why = states[i].running && now - states[i].runStart > deps[i].timeout
                              ? "no answer within " + std::to_string(deps[i].timeout.count()) + " ms"
                              : states[i].error;
        changes.push_back({i, ok, std::move(why)});
      }
    }
    for (const auto& c : changes) {
      if (c.ok) {
        logger::Info("readiness: %s is usable again", deps[c.i].name.c_str());
      } else {
        logger::Warn("readiness: %s is not usable: %s", deps[c.i].name.c_str(), c.error.c_str());
      }
    }
  }

  void check(size_t i) {
    std::unique_lock lock(mu);
    while (!stop) {
      states[i].running = true;
      states[i].asked = false;
      states[i].runStart = Clock::now();
      lock.unlock();
      vorn::Error err;
      try {
        err = deps[i].check();
      } catch (const std::exception& e) {
        err = vorn::Error(e.what());
      }
      lock.lock();
      states[i].running = false;
      states[i].runEnd = Clock::now();
      states[i].ok = !err;
      states[i].error = err ? err.text() : std::string();
      lock.unlock();
      report();
      lock.lock();
      cv.wait_for(lock, period, [this, i] { return stop || states[i].asked; });
    }
  }

  // Notices the checks that run past their time-out (they end no run that would say so).
  void watch() {
    std::unique_lock lock(mu);
    while (!stop) {
      cv.wait_for(lock, period / 4, [this] { return stop; });
      if (stop) break;
      lock.unlock();
      report();
      lock.lock();
    }
  }
};

Readiness::Readiness(std::vector<Dependency> deps, std::chrono::milliseconds period)
    : shared_(std::make_shared<Shared>(std::move(deps), period)) {
  auto run = [](std::shared_ptr<Shared> shared, std::function<void(Shared&)> body) {
    body(*shared);
    std::lock_guard lock(shared->mu);
    --shared->live;
    shared->cv.notify_all();
  };
  std::lock_guard lock(shared_->mu);
  for (size_t i = 0; i < shared_->deps.size(); ++i) {
    ++shared_->live;
    std::thread(run, shared_, [i](Shared& s) { s.check(i); }).detach();
  }
  ++shared_->live;
  std::thread(run, shared_, [](Shared& s) { s.watch(); }).detach();
}

Readiness::~Readiness() {
  // A check under way is waited for a while; one that hangs keeps its thread (and the state
  // it shares) until it returns, and then runs no more.
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->cv.notify_all();
  shared_->cv.wait_for(lock, std::chrono::seconds(3), [this] { return shared_->live == 0; });
}

std::vector<std::string> Readiness::Unusable() {
  std::lock_guard lock(shared_->mu);
  const auto now = Clock::now();
  std::vector<std::string> unusable;
  bool ask = false;
  for (size_t i = 0; i < shared_->deps.size(); ++i) {
    auto& s = shared_->states[i];
    if (!shared_->usable(i, now)) unusable.push_back(shared_->deps[i].name);
    // While probes come often, each sees what the one before it started: the checks run again
    // as soon as their results are a fifth of the period old.
    if (!s.running && !s.asked && now - s.runEnd > shared_->period / 5) ask = s.asked = true;
  }
  if (ask) shared_->cv.notify_all();
  return unusable;
}

void AddOperatorRoutes(http::Router& router, Readiness& readiness, metrics::Metrics& metrics,
                       const utils::CidrList& allow) {
  auto allowed = [allow](http::Context& ctx) {
    if (allow.Contains(ctx.PeerAddress)) return true;
    ctx.Data(403, "text/plain; charset=utf-8", "forbidden\n");
    return false;
  };
  // Answered on the I/O thread: the exposition reads the series in memory (and the pool and
  // connection counts, each under a lock never held across a wait), liveness reads nothing.
  router.GET("/metrics", [allowed, &metrics](http::Context& ctx) {
    if (allowed(ctx)) ctx.Data(200, metrics::kExpositionType, metrics.Exposition());
  }, global::Lane::Inline);
  router.GET("/healthz", [allowed](http::Context& ctx) {
    if (allowed(ctx)) ctx.Data(200, "text/plain; charset=utf-8", "ok\n");
  }, global::Lane::Inline);
  // Answered on the I/O thread from the last results of the checks, which run on their own
  // threads. Its 503 is the answer asked for, not a fault: the changes of readiness are logged
  // once each by the checks, never per probe.
  router.GET("/readyz", [allowed, &readiness](http::Context& ctx) {
    if (!allowed(ctx)) return;
    auto unusable = readiness.Unusable();
    ctx.ExpectedFailure = true;
    ctx.Data(unusable.empty() ? 200 : 503, "text/plain; charset=utf-8", ReadinessText(unusable));
  }, global::Lane::Inline);
}

}  // namespace vorn::app
