#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/gateway/breaker.hpp"

using namespace vorn::service;
using namespace std::chrono_literals;
using V = Breaker::Verdict;
using O = Breaker::Outcome;

namespace {

// One step of a sequence: at time `at` (ms), a call is admitted (want: its verdict) and, unless
// refused, ends with `outcome` at `at + took`. `open` and `interval` are the state afterwards.
struct Step {
  int at;
  V want;
  O outcome;
  bool open;
  int interval;
  int took = 0;
};

struct Sequence {
  std::string name;
  Breaker::Settings settings;
  std::vector<Step> steps;
};

}  // namespace

TEST(BreakerTest, Sequences) {
  const Breaker::Settings three{3, 1000ms, 30000ms};
  const Sequence cases[] = {
      {"time-outs below the threshold keep it closed; any answer (an HTTP 500 too) resets the count",
       three,
       {{0, V::Go, O::TimedOut, false, 0},
        {10, V::Go, O::TimedOut, false, 0},
        {20, V::Go, O::Answered, false, 0},
        {30, V::Go, O::TimedOut, false, 0},
        {40, V::Go, O::TimedOut, false, 0},
        {50, V::Go, O::Answered, false, 0}}},
      {"a failure that is no time-out (refused: no wait) neither counts nor resets the count",
       three,
       {{0, V::Go, O::TimedOut, false, 0},
        {10, V::Go, O::TimedOut, false, 0},
        {20, V::Go, O::Unreachable, false, 0},
        {30, V::Go, O::Unreachable, false, 0},
        {40, V::Go, O::TimedOut, true, 1000}}},
      {"open: refused until the interval ends, then one trial; its answer closes it",
       three,
       {{0, V::Go, O::TimedOut, false, 0},
        {0, V::Go, O::TimedOut, false, 0},
        {0, V::Go, O::TimedOut, true, 1000},
        {500, V::Refuse, O::TimedOut, true, 1000},
        {999, V::Refuse, O::Answered, true, 1000},
        {1000, V::Trial, O::Answered, false, 0},
        {1001, V::Go, O::TimedOut, false, 0},
        {1002, V::Go, O::TimedOut, false, 0},
        {1003, V::Go, O::TimedOut, true, 1000}}},
      {"a failed trial doubles the interval up to the cap; a refused trial counts as failed",
       Breaker::Settings{1, 1000ms, 5000ms},
       {{0, V::Go, O::TimedOut, true, 1000},
        {1000, V::Trial, O::TimedOut, true, 2000},
        {2500, V::Refuse, O::Answered, true, 2000},
        {3000, V::Trial, O::Unreachable, true, 4000},
        {7000, V::Trial, O::TimedOut, true, 5000},
        {11999, V::Refuse, O::TimedOut, true, 5000},
        {12000, V::Trial, O::TimedOut, true, 5000},
        {17000, V::Trial, O::Answered, false, 0},
        {17001, V::Go, O::TimedOut, true, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Breaker b(c.settings);
    const auto t0 = Breaker::Clock::time_point{} + 1h;
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      const auto at = t0 + std::chrono::milliseconds(s.at);
      const auto v = b.Admit(at);
      ASSERT_EQ(v, s.want);
      b.Report(v, s.outcome, at + std::chrono::milliseconds(s.took));
      EXPECT_EQ(b.Open(), s.open);
      EXPECT_EQ(b.Interval(), std::chrono::milliseconds(s.interval));
    }
  }
}

TEST(BreakerTest, OnlyOneTrialAtATimeAndLateCallsDoNotDecide) {
  Breaker b({2, 1000ms, 30000ms});
  const auto t0 = Breaker::Clock::time_point{} + 1h;
  // Two calls let through while closed are still running when the breaker opens.
  const auto early = b.Admit(t0);
  const auto late = b.Admit(t0);
  b.Report(b.Admit(t0), O::TimedOut, t0 + 10s);
  b.Report(b.Admit(t0), O::TimedOut, t0 + 10s);
  ASSERT_TRUE(b.Open());
  // The trial is under way: everyone else is refused, even past the interval.
  const auto trial = b.Admit(t0 + 11s);
  ASSERT_EQ(trial, V::Trial);
  EXPECT_EQ(b.Admit(t0 + 11s), V::Refuse);
  EXPECT_EQ(b.Admit(t0 + 60s), V::Refuse);
  // A call from before the opening timing out now neither decides nor lengthens anything.
  b.Report(early, O::TimedOut, t0 + 12s);
  EXPECT_TRUE(b.Open());
  EXPECT_EQ(b.Interval(), 1000ms);
  EXPECT_EQ(b.Admit(t0 + 12s), V::Refuse);
  // The trial times out: open again for twice as long, and a new trial after that.
  b.Report(trial, O::TimedOut, t0 + 21s);
  EXPECT_EQ(b.Interval(), 2000ms);
  EXPECT_EQ(b.Admit(t0 + 22s), V::Refuse);
  // A late call that got an answer shows the gateway answers: closed.
  b.Report(late, O::Answered, t0 + 22s);
  EXPECT_FALSE(b.Open());
  EXPECT_EQ(b.Admit(t0 + 22s), V::Go);
}
