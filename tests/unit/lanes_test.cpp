#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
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
  // Shared with the tasks, which may still be leaving the gate or the promise when the test
  // has seen what it waits for: each task keeps what it touches alive.
  struct State {
    Gate gate;
    std::atomic<int> ran{0};
    std::promise<void> local;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers.TryPostRequest(Lane::Remote, [st] { st->gate.wait(); }));
  ASSERT_TRUE(st->gate.waitForHeld(2));
  // Both Remote threads are held: three more requests wait, the fourth is refused at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(workers.TryPostRequest(Lane::Remote, [st] { ++st->ran; }));
  EXPECT_FALSE(workers.TryPostRequest(Lane::Remote, [st] { ++st->ran; }));

  auto served = st->local.get_future();
  ASSERT_TRUE(workers.TryPostRequest(Lane::Local, [st] { st->local.set_value(); }));
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready) << "a Local request waited for Remote threads";

  st->gate.release();
  for (int i = 0; i < 500 && st->ran.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st->ran.load(), 3);
}

TEST(Lanes, ThreadsStartedOnDemandReachTheLaneSizeAndNoMore) {
  // Tasks posted in bursts and one by one: whatever the order, as many run at once as the lane
  // has threads (each started when a task finds none waiting), and never more.
  static vorn::global::Workers workers;
  constexpr int kThreads = 6;
  workers.Start(kThreads, 1, 0);
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    std::atomic<int> inside{0}, most{0};
    std::atomic<int> done{0};
    auto task = [&] {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --inside;
      ++done;
    };
    // Round 0: one at a time, each after the previous is held; later rounds: all at once.
    for (int i = 0; i < kThreads + 2; ++i) {
      workers.Post(Lane::Local, task);
      if (round == 0 && i < kThreads) {
        ASSERT_TRUE(gate.waitForHeld(i + 1)) << "task " << i << " never started";
      }
    }
    ASSERT_TRUE(gate.waitForHeld(kThreads)) << "round " << round;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(most.load(), kThreads) << "round " << round;
    gate.release();
    for (int i = 0; i < 500 && done.load() < kThreads + 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), kThreads + 2) << "round " << round;
  }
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
