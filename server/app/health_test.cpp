#include "server/app/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using vorn::app::Readiness;

namespace {

// A check that fails until allowed, hangs while held, and counts its runs.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<bool> ok{true};
  std::atomic<bool> hold{false};
  Readiness::Check check() {
    return [this] {
      ++runs;
      while (hold) std::this_thread::sleep_for(5ms);
      return ok ? vorn::Error() : vorn::Error("down");
    };
  }
};

}  // namespace

TEST(ReadinessTest, FailedAndHangingChecksAreNamedAndResultsAreCached) {
  vorn::global::Workers workers;
  workers.Start(2, 4, 0);
  Probe pg, redis, config;
  redis.ok = false;
  config.hold = true;
  Readiness r({{"postgres", pg.check()}, {"redis", redis.check()}, {"config", config.check()}}, workers, 200ms, 300ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Unusable(), (std::vector<std::string>{"redis", "config"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a hanging check does not hold the probe";

  // Within the cache period no check runs again.
  EXPECT_EQ(r.Unusable(), (std::vector<std::string>{"redis", "config"}));
  EXPECT_EQ(pg.runs.load(), 1);

  // After it, the finished checks run again; the hanging one is not started twice.
  std::this_thread::sleep_for(350ms);
  redis.ok = true;
  EXPECT_EQ(r.Unusable(), (std::vector<std::string>{"config"}));
  EXPECT_EQ(pg.runs.load(), 2);
  EXPECT_EQ(config.runs.load(), 1);

  config.hold = false;
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(r.Unusable(), (std::vector<std::string>{}));
  EXPECT_EQ(vorn::app::ReadinessText({}), "ok\n");
  EXPECT_EQ(vorn::app::ReadinessText({"postgres", "config"}), "not ready: postgres config\n");
}

TEST(ReadinessTest, ConcurrentProbesShareOneRound) {
  vorn::global::Workers workers;
  workers.Start(2, 4, 0);
  Probe pg;
  pg.hold = true;
  Readiness r({{"postgres", pg.check()}}, workers, 500ms, 1s);
  std::vector<std::future<std::vector<std::string>>> probes;
  for (int i = 0; i < 8; ++i) probes.push_back(std::async(std::launch::async, [&r] { return r.Unusable(); }));
  std::this_thread::sleep_for(50ms);
  pg.hold = false;
  for (auto& p : probes) EXPECT_TRUE(p.get().empty());
  EXPECT_EQ(pg.runs.load(), 1);
}
