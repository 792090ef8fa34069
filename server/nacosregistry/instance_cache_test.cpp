#include "server/nacosregistry/instance_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vorn::nacosregistry::ChosenInstance;
using vorn::nacosregistry::InstanceCache;
using vorn::nacos::Instance;

namespace {

Instance instance(const std::string& ip, uint64_t port, double weight = 1) {
  Instance in;
  in.Ip = ip;
  in.Port = port;
  in.Weight = weight;
  in.Healthy = in.Enabled = true;
  return in;
}

// A center whose answer the test sets, counting the reads.
struct Center {
  std::mutex mu;
  vorn::Result<std::vector<Instance>> answer = vorn::Error("instance list is empty!");
  std::atomic<int> reads{0};

  void set(vorn::Result<std::vector<Instance>> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  InstanceCache::Source source() {
    return [this] {
      ++reads;
      std::lock_guard lock(mu);
      return answer;
    };
  }
};

// Asking the center directly, as callers do without the cache; counts the questions.
struct Direct {
  std::atomic<int> asked{0};
  vorn::Result<std::string> answer = vorn::Error("instance list is empty!");
  InstanceCache::Ask ask() {
    return [this] {
      ++asked;
      return answer;
    };
  }
};

std::set<std::string> located(const InstanceCache& cache, const InstanceCache::Ask& ask, int times = 200) {
  std::set<std::string> out;
  for (int i = 0; i < times; ++i) {
    auto c = cache.Locate(ask);
    if (c) out.insert(c->Addr);
  }
  return out;
}

}  // namespace

TEST(InstanceCacheTest, AsksTheCenterWhileNothingIsKept) {
  Center center;
  InstanceCache cache("gw", center.source());
  Direct direct;
  direct.answer = std::string("127.0.0.1:9000");

  // Never read: every call asks, and what it asked is not kept.
  auto first = cache.Locate(direct.ask());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Addr, "127.0.0.1:9000");
  EXPECT_EQ(first->Generation, 0u);
  cache.Failed(*first, vorn::Error("connection refused"));
  EXPECT_EQ(cache.Locate(direct.ask())->Addr, "127.0.0.1:9000");
  EXPECT_EQ(direct.asked, 2);

  // The center's own error reaches the caller as it is.
  direct.answer = vorn::Error("instance list is empty!");
  auto none = cache.Locate(direct.ask());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "instance list is empty!");

  // A read that found none (or failed) keeps nothing either.
  for (auto answer : {vorn::Result<std::vector<Instance>>(vorn::Error("instance list is empty!")),
                      vorn::Result<std::vector<Instance>>(vorn::Error("dial tcp: connection refused")),
                      vorn::Result<std::vector<Instance>>(std::vector<Instance>{})}) {
    center.set(answer);
    cache.Refresh();
    const int before = direct.asked;
    EXPECT_FALSE(cache.Locate(direct.ask()).ok());
    EXPECT_EQ(direct.asked, before + 1);
  }
}

TEST(InstanceCacheTest, KeptListAnswersWithoutAskingAndFollowsTheReads) {
  Center center;
  InstanceCache cache("gw", center.source());
  Direct direct;
  center.set(std::vector<Instance>{instance("10.0.0.1", 80), instance("10.0.0.2", 8080, 3)});
  cache.Refresh();
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.1:80", "10.0.0.2:8080"}));
  EXPECT_EQ(direct.asked, 0);

  // Moved to a new port: the next read has it.
  center.set(std::vector<Instance>{instance("10.0.0.2", 9090)});
  cache.Refresh();
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.2:9090"}));

  // The center stops answering: the kept list is dropped and the callers ask again.
  center.set(vorn::Error("dial tcp: connection refused"));
  cache.Refresh();
  EXPECT_TRUE(located(cache, direct.ask()).empty());
  EXPECT_GT(direct.asked, 0);
}

TEST(InstanceCacheTest, InstanceWithoutAnAnswerIsSkippedUntilTheNextRead) {
  Center center;
  InstanceCache cache("gw", center.source());
  Direct direct;
  center.set(std::vector<Instance>{instance("10.0.0.1", 80), instance("10.0.0.2", 80)});
  cache.Refresh();

  // Chosen until one of them fails.
  ChosenInstance down;
  for (int i = 0; i < 200 && down.Addr != "10.0.0.1:80"; ++i) down = *cache.Locate(direct.ask());
  ASSERT_EQ(down.Addr, "10.0.0.1:80");
  cache.Failed(down, vorn::Error("connect: connection refused"));
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.2:80"}));

  // The other one fails too: it is the last, so it is still chosen (and fails as without the cache).
  auto last = *cache.Locate(direct.ask());
  cache.Failed(last, vorn::Error("i/o timeout"));
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.2:80"}));
  EXPECT_EQ(direct.asked, 0);

  // A failure of a call chosen before the read does not touch the new list.
  cache.Refresh();
  cache.Failed(last, vorn::Error("i/o timeout"));
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
}

TEST(InstanceCacheTest, ReadsHoldNoLockAndAnOlderReadNeverReplacesANewerOne) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> call{0};
  InstanceCache cache("gw", [&]() -> vorn::Result<std::vector<Instance>> {
    if (++call == 1) {  // the first read hangs until released, then answers an old list
      if (released.wait_for(5s) != std::future_status::ready) return vorn::Error("not released");
      return std::vector<Instance>{instance("10.0.0.9", 1)};
    }
    return std::vector<Instance>{instance("10.0.0.1", 80)};
  });
  Direct direct;
  direct.answer = std::string("asked:1");
  auto slow = std::async(std::launch::async, [&] { cache.Refresh(); });
  while (call < 1) std::this_thread::sleep_for(1ms);

  // A caller is answered while the read hangs.
  auto during = std::async(std::launch::async, [&] { return cache.Locate(direct.ask()); });
  ASSERT_EQ(during.wait_for(2s), std::future_status::ready) << "Locate waited for a read";
  EXPECT_EQ(during.get()->Addr, "asked:1");

  cache.Refresh();  // a newer read, done first
  release.set_value();
  slow.get();
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.1:80"}));
}

TEST(InstanceCacheTest, PollsEveryPeriodUntilStopped) {
  Center center;
  center.set(std::vector<Instance>{instance("10.0.0.1", 80)});
  InstanceCache cache("gw", center.source(), 20ms);
  EXPECT_EQ(InstanceCache("gw", center.source()).Period(), 10s) << "the default period";
  cache.Start();
  cache.Start();  // a second start changes nothing
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (center.reads < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(center.reads, 4);
  Direct direct;
  EXPECT_EQ(located(cache, direct.ask()), (std::set<std::string>{"10.0.0.1:80"}));

  const auto start = std::chrono::steady_clock::now();
  cache.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const int after = center.reads;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(center.reads, after) << "read after Stop";
  cache.Start();  // no restart after a stop
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(center.reads, after);
}
