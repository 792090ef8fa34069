#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "server/http/deadline_sweep.hpp"

using vorn::http::DeadlineSweep;

namespace {

// A one-shot timer the test fires by hand.
struct TimerLog {
  std::vector<std::chrono::steady_clock::duration> armed;  // each expires_after
  std::function<void(std::error_code)> pending;
  // Ends the pending wait (with an error: as a cancelled timer does); false when none was.
  bool Fire(std::error_code error = {}) {
    auto handler = std::move(pending);
    pending = nullptr;
    if (!handler) return false;
    handler(error);
    return true;
  }
};

struct FakeTimer {
  explicit FakeTimer(TimerLog* log) : log(log) {}
  void expires_after(std::chrono::steady_clock::duration d) { log->armed.push_back(d); }
  template <class Handler>
  void async_wait(Handler h) {
    log->pending = std::move(h);
  }
  TimerLog* log;
};

struct Item {
  explicit Item(int id) : id(id) {}
  int id;
};

struct SweepFixture : testing::Test {
  TimerLog timer;
  std::vector<int> visited;
  std::vector<std::chrono::steady_clock::time_point> times;
  DeadlineSweep<Item, FakeTimer> sweep{std::chrono::milliseconds(250),
                                       [this](Item& item, std::chrono::steady_clock::time_point now) {
                                         visited.push_back(item.id);
                                         times.push_back(now);
                                       },
                                       &timer};

  // Objects numbered 1 to n, added in that order.
  std::vector<std::shared_ptr<Item>> AddItems(int n) {
    std::vector<std::shared_ptr<Item>> items;
    for (int id = 1; id <= n; ++id) {
      items.push_back(std::make_shared<Item>(id));
      sweep.Add(items.back());
    }
    return items;
  }
};

}  // namespace

// No timer runs while the sweep is empty; the first object arms one wait of the period, and
// more objects while it is pending add no second one.
TEST_F(SweepFixture, ArmsOnlyWhileItHoldsObjects) {
  EXPECT_TRUE(timer.armed.empty());
  auto items = AddItems(2);
  ASSERT_EQ(timer.armed.size(), 1u);
  EXPECT_EQ(timer.armed[0], std::chrono::milliseconds(250));
  EXPECT_TRUE(visited.empty()) << "nothing is visited before the timer fires";
}

// A pass visits the live objects in the order they came, with one time for all, drops the
// gone ones, and arms the next pass while any is left.
TEST_F(SweepFixture, PassVisitsLiveObjectsAndDropsGoneOnes) {
  auto items = AddItems(3);
  items[1].reset();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer.Fire());
  EXPECT_EQ(visited, (std::vector<int>{1, 3}));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], times[1]);
  EXPECT_GE(times[0], before);
  EXPECT_EQ(sweep.Size(), 2u);
  EXPECT_EQ(timer.armed.size(), 2u) << "re-armed for the objects left";

  items.clear();
  visited.clear();
  ASSERT_TRUE(timer.Fire());
  EXPECT_TRUE(visited.empty());
  EXPECT_EQ(sweep.Size(), 0u);
  EXPECT_EQ(timer.armed.size(), 2u) << "no pass is armed for an empty sweep";
  EXPECT_FALSE(timer.Fire());
}

// An object taken out is not visited, and the sweep goes quiet once the last is out.
TEST_F(SweepFixture, RemovedObjectsAreNotVisited) {
  auto a = std::make_shared<Item>(1);
  auto b = std::make_shared<Item>(2);
  auto slotA = sweep.Add(a);
  auto slotB = sweep.Add(b);
  sweep.Remove(slotA);
  ASSERT_TRUE(timer.Fire());
  EXPECT_EQ(visited, (std::vector<int>{2}));
  sweep.Remove(slotB);
  ASSERT_TRUE(timer.Fire());
  EXPECT_EQ(visited, (std::vector<int>{2}));
  EXPECT_EQ(timer.armed.size(), 2u);
  EXPECT_FALSE(timer.Fire());
}

// A wait that ends with an error (the timer cancelled) runs no pass and arms none; the next
// object added starts the passes again.
TEST_F(SweepFixture, CancelledWaitEndsThePassesUntilTheNextAdd) {
  auto a = std::make_shared<Item>(1);
  sweep.Add(a);
  ASSERT_TRUE(timer.Fire(std::make_error_code(std::errc::operation_canceled)));
  EXPECT_TRUE(visited.empty());
  EXPECT_FALSE(timer.Fire());
  auto b = std::make_shared<Item>(2);
  sweep.Add(b);
  EXPECT_EQ(timer.armed.size(), 2u);
  ASSERT_TRUE(timer.Fire());
  EXPECT_EQ(visited, (std::vector<int>{1, 2}));
}

// ForEach reaches the live objects only, in order, without a pass.
TEST_F(SweepFixture, ForEachSkipsGoneObjects) {
  auto items = AddItems(3);
  items[1].reset();
  std::vector<int> seen;
  sweep.ForEach([&](Item& item) { seen.push_back(item.id); });
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_TRUE(visited.empty());
}
