#include "server/nacosregistry/instance_choice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using vorn::nacosregistry::ChosenInstance;
using vorn::nacosregistry::InstanceChoice;
using vorn::nacosregistry::KeptInstance;
using vorn::nacosregistry::PickByWeight;
using vorn::nacosregistry::TotalWeight;

namespace {

double weightOf(const KeptInstance& in) { return in.Weight; }

// A draw at the given fraction of the total weight.
auto at(double fraction) {
  return [fraction](double total) { return fraction * total; };
}

// Every address the choice gives over a sweep of draws across the whole weight.
std::set<std::string> reachable(const InstanceChoice& choice) {
  std::set<std::string> out;
  for (int i = 0; i < 100; ++i)
    if (auto c = choice.Pick(at(i / 100.0))) out.insert(c->Addr);
  return out;
}

InstanceChoice choiceOf(std::vector<KeptInstance> list) {
  InstanceChoice c;
  c.Replace(std::move(list));
  return c;
}

}  // namespace

TEST(InstanceChoiceTest, DrawsFallOnSpansAsWideAsTheWeights) {
  const std::vector<KeptInstance> list{{"a:1", 2}, {"b:1", 0}, {"c:1", 1}, {"d:1", 3}};
  EXPECT_EQ(TotalWeight(list, weightOf), 6);
  struct Case {
    double draw;
    size_t index;
  } cases[] = {
      {0, 0}, {1.999, 0},  // a covers [0, 2)
      {2, 2}, {2.5, 2},    // b has no span; c covers [2, 3)
      {3, 3}, {5.999, 3},  // d covers [3, 6)
      {6, 3}, {7, 3},      // past the end by rounding: the last entry
  };
  for (const auto& c : cases) EXPECT_EQ(PickByWeight(list, weightOf, c.draw), c.index) << "draw " << c.draw;
}

TEST(InstanceChoiceTest, RandomChoiceFollowsTheWeights) {
  auto choice = choiceOf({{"a:1", 1}, {"b:1", 3}, {"c:1", 0}});
  std::mt19937_64 rng{42};
  auto draw = [&rng](double total) { return std::uniform_real_distribution<double>(0, total)(rng); };
  std::map<std::string, int> seen;
  const int n = 40000;
  for (int i = 0; i < n; ++i) ++seen[choice.Pick(draw)->Addr];
  EXPECT_NEAR(seen["a:1"] / double(n), 0.25, 0.02);
  EXPECT_NEAR(seen["b:1"] / double(n), 0.75, 0.02);
  EXPECT_EQ(seen.count("c:1"), 0u) << "a weight of zero is never chosen";
}

TEST(InstanceChoiceTest, EmptyListChoosesNothing) {
  InstanceChoice never;
  EXPECT_TRUE(never.Empty());
  EXPECT_FALSE(never.Pick(at(0.5)));
  auto emptied = choiceOf({{"a:1", 1}});
  emptied.Replace({});
  EXPECT_TRUE(emptied.Empty());
  EXPECT_FALSE(emptied.Pick(at(0.5)));
}

TEST(InstanceChoiceTest, FailedInstanceIsLeftOutUntilTheNextList) {
  auto choice = choiceOf({{"a:1", 1}, {"b:1", 1}, {"c:1", 2}});
  const auto gen = choice.Generation();
  ASSERT_EQ(reachable(choice), (std::set<std::string>{"a:1", "b:1", "c:1"}));

  EXPECT_TRUE(choice.MarkFailed({"c:1", gen}));
  EXPECT_EQ(reachable(choice), (std::set<std::string>{"a:1", "b:1"}));
  EXPECT_FALSE(choice.MarkFailed({"c:1", gen})) << "already left out";
  EXPECT_TRUE(choice.MarkFailed({"a:1", gen}));
  EXPECT_EQ(reachable(choice), (std::set<std::string>{"b:1"}));

  // The last one left stays, so that calls still reach it and fail as they would.
  EXPECT_FALSE(choice.MarkFailed({"b:1", gen}));
  EXPECT_EQ(reachable(choice), (std::set<std::string>{"b:1"}));

  // A new list forgets the failures.
  choice.Replace({{"a:1", 1}, {"b:1", 1}, {"c:1", 2}});
  EXPECT_NE(choice.Generation(), gen);
  EXPECT_EQ(reachable(choice), (std::set<std::string>{"a:1", "b:1", "c:1"}));
}

TEST(InstanceChoiceTest, FailureOfAnEarlierListOrAnUnknownInstanceChangesNothing) {
  auto choice = choiceOf({{"a:1", 1}, {"b:1", 1}});
  const auto old = choice.Generation();
  choice.Replace({{"a:1", 1}, {"b:1", 1}});
  const ChosenInstance cases[] = {
      {"a:1", old},                     // chosen before the list was read again
      {"z:9", choice.Generation()},     // not in the list
      {"a:1", choice.Generation() + 1}, // not a list this choice had
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(choice.MarkFailed(c)) << c.Addr << " " << c.Generation;
    EXPECT_EQ(reachable(choice), (std::set<std::string>{"a:1", "b:1"}));
  }
}

TEST(InstanceChoiceTest, AnAddressListedTwiceIsLeftOutWhole) {
  // The same ip:port in two clusters.
  auto choice = choiceOf({{"a:1", 1}, {"b:1", 1}, {"a:1", 5}});
  EXPECT_TRUE(choice.MarkFailed({"a:1", choice.Generation()}));
  EXPECT_EQ(reachable(choice), (std::set<std::string>{"b:1"}));
  // Both entries of one address are the last one left.
  auto twice = choiceOf({{"a:1", 1}, {"a:1", 1}});
  EXPECT_FALSE(twice.MarkFailed({"a:1", twice.Generation()}));
  EXPECT_EQ(reachable(twice), (std::set<std::string>{"a:1"}));
}
