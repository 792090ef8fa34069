#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "server/global/workers.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::global::Lane;

// A gate that holds the tasks that wait on it until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool waitForHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Lanes, HeldRemoteThreadsLeaveLocalRequestsServedAndRefuseBeyondTheQueue) {
  static vorn::global::Workers workers;  // its threads outlive the test
  workers.Start(2, 2, 3);
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers.TryPostRequest(Lane::Remote, [&] { gate.wait(); }));
  ASSERT_TRUE(gate.waitForHeld(2));
  // Both Remote threads are held: three more requests wait, the fourth is refused at once.
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(workers.TryPostRequest(Lane::Remote, [&] { ++ran; }));
  EXPECT_FALSE(workers.TryPostRequest(Lane::Remote, [&] { ++ran; }));

  std::promise<void> local;
  ASSERT_TRUE(workers.TryPostRequest(Lane::Local, [&] { local.set_value(); }));
  EXPECT_EQ(local.get_future().wait_for(5s), std::future_status::ready) << "a Local request waited for Remote threads";

  gate.release();
  for (int i = 0; i < 500 && ran.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 3);
}

TEST(Lanes, RulesFileTasksRunOneAtATimeInArrivalOrder) {
  static vorn::global::Workers workers;
  workers.Start(4, 4, 0);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> last;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    workers.Post(Lane::RulesFile, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      inside.fetch_sub(1);
      if (i == kTasks - 1) last.set_value();
    });
  }
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(order, expected);
}

}  // namespace
