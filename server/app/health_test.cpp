/*
 * Drives the readiness checks with fake dependencies that can fail or hang on demand, and watches
 * both what a probe answers and how often the checks ran. A Probe hands its check to a Readiness
 * and shares atomics with it, so the test thread can steer and count runs that happen on other
 * threads. Since those runs end at no fixed moment, the tests wait for a state by polling and keep
 * a fixed sleep for the one case where nothing may happen.
 */
#include "server/app/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using vorn::app::Readiness;

namespace {

// A check that fails until allowed, hangs while held, and counts its runs and the runs under
// way at once.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> ok{true};
  std::atomic<bool> hold{false};
  Readiness::Check check() {
    // The check refers to this object, so a Probe has to outlive the Readiness; declared first in
    // each test, it is destroyed last.
    return [this] {
      ++runs;
      int now = ++running;
      int seen = mostAtOnce.load();
      // A failed exchange reloads seen, so the loop ends once the maximum is at least now,
      // whichever thread raised it.
      while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
      }
      while (hold) std::this_thread::sleep_for(5ms);
      --running;
      return ok ? vorn::Error() : vorn::Error("down");
    };
  }
};

bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return cond();
}

}  // namespace

TEST(ReadinessTest, FailedAndHangingChecksAreNamedWithoutHoldingTheProbe) {
  Probe pg, redis, config;
  redis.ok = false;
  config.hold = true;
  Readiness r({{"postgres", pg.check(), 300ms}, {"redis", redis.check(), 300ms}, {"config", config.check(), 300ms}},
              100ms);

  // The hanging check counts as usable within its time-out, then as not usable.
  ASSERT_TRUE(within(2s, [&] { return r.Unusable() == std::vector<std::string>{"redis"}; }));
  ASSERT_TRUE(within(2s, [&] { return r.Unusable() == std::vector<std::string>{"redis", "config"}; }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) r.Unusable();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "a probe reads the last results";

  // The other checks keep running at their period; the hanging one is never started twice.
  const int pgRuns = pg.runs;
  ASSERT_TRUE(within(2s, [&] { return pg.runs >= pgRuns + 3; }));
  EXPECT_EQ(config.runs.load(), 1);

  redis.ok = true;
  config.hold = false;
  ASSERT_TRUE(within(2s, [&] { return r.Unusable().empty(); }));
  ASSERT_TRUE(within(2s, [&] { return config.runs >= 2; }));
  for (auto* p : {&pg, &redis, &config}) EXPECT_EQ(p->mostAtOnce.load(), 1);
  EXPECT_EQ(vorn::app::ReadinessText({}), "ok\n");
  EXPECT_EQ(vorn::app::ReadinessText({"postgres", "config"}), "not ready: postgres config\n");
}

TEST(ReadinessTest, ProbesFromManyThreadsReadOneResult) {
  Probe pg;
  Readiness r({{"postgres", pg.check()}}, 1s);
  ASSERT_TRUE(within(2s, [&] { return pg.runs >= 1; }));
  std::vector<std::thread> probes;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i)
    probes.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        if (r.Unusable().empty()) ++ready;
    });
  for (auto& t : probes) t.join();
  EXPECT_EQ(ready.load(), 800);
  // A fifth of the 1 s period is 200 ms; the bound of 2 leaves room for one further run on a slow
  // machine.
  EXPECT_LE(pg.runs.load(), 2) << "probes within a fifth of the period start no checks";
}

TEST(ReadinessTest, AProbeOfAnOldResultRunsTheCheckAgainAtOnce) {
  Probe redis;
  Readiness r({{"redis", redis.check()}}, 5s);
  ASSERT_TRUE(within(2s, [&] { return redis.runs == 1 && redis.running == 0; }));
  // 1.1 s is past a fifth of the 5 s period (1 s) yet far from its end, so a second run can only
  // come from the probe below.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(redis.runs.load(), 1) << "the period is 5 s";
  redis.ok = false;
  EXPECT_TRUE(r.Unusable().empty()) << "answered from the last result";
  EXPECT_TRUE(within(1s, [&] { return r.Unusable() == std::vector<std::string>{"redis"}; }));
  EXPECT_EQ(redis.runs.load(), 2);
}
