#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/nacosregistry/watcher.hpp"

using namespace vorn;
using namespace vorn::nacosregistry;
using nacos::Instance;

namespace {

Instance inst(const std::string& id, const std::string& ip, uint64_t port = 8080, double weight = 1) {
  Instance in;
  in.InstanceId = id;
  in.Ip = ip;
  in.Port = port;
  in.Weight = weight;
  in.Healthy = true;
  in.Enabled = true;
  in.ServiceName = "svc";
  return in;
}

std::unique_ptr<NacosWatcher> idleWatcher() {
  auto w = NewNacosWatcherWith({}, [](const SubscribeParam&) { return Result<std::vector<Instance>>(std::vector<Instance>{}); },
                               WatchOptions{});
  EXPECT_TRUE(w.ok());
  return std::move(*w);
}

}  // namespace

// Each notification yields at most one result: the first instance of a new service, a changed
// instance, a new one, or the first one gone.
TEST(WatcherTest, CallbackRules) {
  struct Step {
    std::vector<Instance> list;
    const char* action;   // nullptr: no result
    const char* address;  // the result's node address
  } steps[] = {
      {{}, nullptr, nullptr},                                                         // names no service
      {{inst("a", "10.0.0.1"), inst("b", "10.0.0.2")}, "create", "10.0.0.1:8080"},   // new service: first only
      {{inst("a", "10.0.0.1"), inst("b", "10.0.0.2")}, nullptr, nullptr},            // unchanged
      {{inst("a", "10.0.0.1", 8080, 2), inst("b", "10.0.0.2")}, "update", "10.0.0.1:8080"},
      {{inst("a", "10.0.0.1"), inst("b", "10.0.0.2"), inst("c", "fe80::1")}, "create", "[fe80::1]:8080"},
      {{inst("a", "10.0.0.1"), inst("c", "fe80::1")}, "delete", "10.0.0.2:8080"},
      {{inst("a", "10.0.0.1"), inst("c", "fe80::1")}, nullptr, nullptr},  // the blanked slot is no second delete
  };
  auto w = idleWatcher();
  for (const auto& s : steps) {
    w->callBackHandle(s.list, {});
    if (!s.action) continue;
    auto r = w->Next();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Action, s.action);
    ASSERT_EQ(r->Service.Nodes.size(), 1u);
    EXPECT_EQ(r->Service.Nodes[0].Address, s.address);
    EXPECT_EQ(r->Service.Name, "svc");
    EXPECT_EQ(r->Service.Version, "latest");
  }
  // Nothing else was queued: Next would wait; a stop ends the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w->Stop();
  });
  auto r = w->Next();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "watcher stopped");
  w->Stop();  // again: nothing
}

// At most ten results wait; the eleventh notification waits for room (or for the stop).
TEST(WatcherTest, QueueOfTen) {
  auto w = idleWatcher();
  // The first call creates, each later one changes the instance: ten results.
  for (int i = 0; i < 10; ++i) w->callBackHandle({inst("x", "10.0.1." + std::to_string(i))}, {});
  std::atomic<bool> done{false};
  std::thread eleventh([&] {
    // A new service each time: every call queues a create.
    auto in = inst("y", "10.0.2.1");
    in.ServiceName = "other";
    w->callBackHandle({in}, {});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the eleventh result waits for room";
  ASSERT_TRUE(w->Next().ok());
  eleventh.join();
  EXPECT_TRUE(done.load());
  w->Stop();
}

// A subscription polls its service and reports what changed.
TEST(WatcherTest, PollsTheSubscribedServices) {
  std::atomic<int> round{0};
  auto w = NewNacosWatcherWith(
      {"svc"},
      [&](const SubscribeParam& p) -> Result<std::vector<Instance>> {
        EXPECT_EQ(p.ServiceName, "svc");
        int n = round++;
        if (n == 1) return vorn::Error("lookup failed");  // reported, then polling goes on
        if (n < 3) return std::vector<Instance>{inst("a", "10.0.0.1")};
        return std::vector<Instance>{inst("a", "10.0.0.1"), inst("b", "10.0.0.2")};
      },
      WatchOptions{"svc", std::nullopt, std::chrono::milliseconds(20)});
  ASSERT_TRUE(w.ok());
  auto first = (*w)->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Action, "create");
  auto second = (*w)->Next();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Action, "create");
  EXPECT_EQ(second->Service.Nodes[0].Address, "10.0.0.2:8080");
  (*w)->Stop();
}

// RunOnce polls every subscription now, between the timed polls, with the same rules; after a
// stop it polls nothing.
TEST(WatcherTest, RunOncePollsNow) {
  std::atomic<int> round{0};
  std::vector<Result<std::vector<Instance>>> answers = {
      std::vector<Instance>{inst("a", "10.0.0.1")},
      vorn::Error("lookup failed"),
      std::vector<Instance>{inst("a", "10.0.0.1")},
      std::vector<Instance>{inst("a", "10.0.0.1"), inst("b", "10.0.0.2")},
      std::vector<Instance>{inst("b", "10.0.0.2")},
  };
  auto w = NewNacosWatcherWith(
      {"svc"},
      [&](const SubscribeParam&) -> Result<std::vector<Instance>> {
        int n = round++;
        return n < static_cast<int>(answers.size()) ? answers[n] : answers.back();
      },
      WatchOptions{"svc", std::nullopt, std::chrono::hours(1)});
  ASSERT_TRUE(w.ok());
  auto& watcher = **w;
  // The subscription's own first poll and four ticks read the five answers in turn, whichever
  // of them comes first.
  for (int i = 0; i < 4; ++i) watcher.RunOnce();
  struct Want {
    const char* action;
    const char* address;
  } wants[] = {{"create", "10.0.0.1:8080"}, {"create", "10.0.0.2:8080"}, {"delete", "10.0.0.1:8080"}};
  for (const auto& want : wants) {
    auto r = watcher.Next();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Action, want.action);
    EXPECT_EQ(r->Service.Nodes[0].Address, want.address);
  }
  EXPECT_EQ(round.load(), 5);
  watcher.Stop();
  watcher.RunOnce();
  EXPECT_EQ(round.load(), 5) << "no poll after the stop";
}
