#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/utils/coalescer.hpp"

using vorn::utils::Coalescer;

// Requests that come while a run is going on share the next run, which starts after the
// current one; each answer comes from a run that started after its request.
TEST(CoalescerTest, RequestsDuringARunShareTheNextRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  Coalescer<int> c(
      [&] {
        int n = ++runs;
        std::unique_lock lock(mu);
        if (n == 1) cv.wait(lock, [&] { return release; });  // the first run waits to be released
        return n;
      },
      [&](std::function<void()> f) { threads.emplace_back(std::move(f)); });

  std::vector<int> got(6, 0);
  c.Request([&](const int& r) { got[0] = r; });
  while (runs.load() == 0) std::this_thread::yield();
  for (int i = 1; i < 6; ++i) c.Request([&, i](const int& r) { got[i] = r; });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 2) << "five requests during the first run cost one more run";
  EXPECT_EQ(got[0], 1);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(got[i], 2) << "request " << i << " got the run that was going on";
  EXPECT_EQ(threads.size(), 1u) << "one loop serves both runs";

  // Once idle, a request starts a run of its own.
  int last = 0;
  c.Request([&](const int& r) { last = r; });
  for (auto& t : threads)
    if (t.joinable()) t.join();
  EXPECT_EQ(last, 3);
}
