/*
 * Tests the pure functions behind a rule change and a rule listing, without database or service.
 * Tables of cases drive SplitTargets and CheckRuleBody, while NarrowTargets gets one example with
 * two rules. The helpers derive an address from a host id and reduce target lists to host ids, so
 * a comparison checks both membership and order. CheckRuleBody stops at its first refusal, so the
 * cases with two faults also fix the order of its checks.
 */
#include "server/features/rules/rule_split.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/features/rules/rule_checks.hpp"

namespace {

using vorn::model::Rule;
using vorn::model::RuleTarget;

RuleTarget target(int64_t hostId, int64_t id = 0, int64_t ruleId = 0) {
  return RuleTarget{id, ruleId, "10.0.0." + std::to_string(hostId), hostId};
}

std::vector<int64_t> hostIds(const std::vector<RuleTarget>& list) {
  std::vector<int64_t> out;
  for (const auto& t : list) out.push_back(t.HostId);
  return out;
}

TEST(RuleSplit, StoredOrderAndWhatIsLeftOut) {
  // In the mixed case abnormal host 2 has the agent and is stored first, while 9 is left out.
  // Chosen 3 and 1 follow in request order, and 7, without the agent, comes last: 2, 3, 1, 7.
  struct Case {
    const char* what;
    std::vector<int64_t> chosen, abnormal;
    bool abnormalGiven;
    std::vector<int64_t> stored, toInstall, left;
  } cases[] = {
      {"all monitored", {1, 2}, {}, false, {1, 2}, {}, {}},
      {"none monitored: stored and installed", {7, 8}, {}, false, {7, 8}, {7, 8}, {}},
      {"abnormal with agent first, then chosen with, then chosen without", {3, 1, 7}, {2, 9}, true, {2, 3, 1, 7}, {7}, {9}},
      {"abnormal alone", {}, {1, 9}, true, {1}, {}, {9}},
      {"no abnormal list", {9}, {}, false, {9}, {9}, {}},
  };
  const std::unordered_set<int64_t> monitored = {1, 2, 3};
  for (const auto& c : cases) {
    Rule r;
    r.ID = 5;
    r.AlertName = "cpu";
    r.UserId = 7;
    r.UserName = "alice";
    // Nonzero ids are given on purpose: the checks for 0 below would prove nothing if the input
    // already held 0.
    for (auto h : c.chosen) r.AlertTargets.push_back(target(h, 40 + h, 5));
    if (c.abnormalGiven) {
      // Creates the optional list; without this it stays absent, which SplitTargets must accept.
      r.AbnormalTargets.emplace();
      for (auto h : c.abnormal) r.AbnormalTargets->push_back(target(h, 60 + h, 5));
    }
    auto split = vorn::rules::SplitTargets(r, monitored);
    EXPECT_EQ(hostIds(split.Rule.AlertTargets), c.stored) << c.what;
    EXPECT_EQ(hostIds(split.ToInstall), c.toInstall) << c.what;
    EXPECT_EQ(hostIds(split.Abnormal), c.left) << c.what;
    for (const auto& t : split.Rule.AlertTargets) {
      // Id 0 makes the repository insert these as new rows instead of reusing the ids sent with
      // the request.
      EXPECT_EQ(t.ID, 0) << c.what;
      EXPECT_EQ(t.RuleId, 0) << c.what;
      EXPECT_EQ(t.IP, "10.0.0." + std::to_string(t.HostId)) << c.what;
    }
    EXPECT_EQ(split.Rule.AlertName, "cpu");
    EXPECT_EQ(split.Rule.UserId, 0) << "the owner is not the request's";
    EXPECT_FALSE(split.Rule.AbnormalTargets);
  }
}

TEST(RuleSplit, NarrowedRulesKeepTheirPlaceAndOwnerNames) {
  Rule a;
  a.ID = 2;
  a.UserId = 7;
  a.UserName = "alice";
  a.DepartmentId = 3;
  a.DepartmentName = "ops";
  a.AlertTargets = {target(1), target(2), target(11)};
  Rule b;
  b.ID = 1;
  b.AlertTargets = {target(4)};
  auto out = vorn::rules::NarrowTargets({a, b}, {"10.0.0.1", "10.0.0.11"});
  // ASSERT rather than EXPECT, since the lines below index into the result.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, 2);
  EXPECT_EQ(hostIds(out[0].AlertTargets), (std::vector<int64_t>{1, 11})) << "exact addresses, stored order";
  EXPECT_EQ(out[0].UserName, "alice");
  EXPECT_EQ(out[0].DepartmentName, "ops");
  EXPECT_EQ(out[0].UserId, 0);
  EXPECT_EQ(out[0].DepartmentId, 0);
  EXPECT_EQ(out[1].ID, 1);
  EXPECT_TRUE(out[1].AlertTargets.empty()) << "a rule with no visible target is still listed";
}

}  // namespace

namespace {

// The refusals of a rule body, in the order they are checked.
TEST(RuleBodyCheck, RefusalsInOrder) {
  // Builds a fresh valid rule for each case, so one case's change cannot leak into the next. Its
  // metric is one whose expression takes the threshold; otherwise the bad threshold would be
  // accepted.
  auto rule = [] {
    Rule r;
    r.AlertName = "cpu";
    r.MonitorMetrics = "cpu使用率";
    r.AlarmThreshold = "80";
    r.AlertTargets = {target(1)};
    return r;
  };
  // The NUL strings are built with an explicit length, because a plain literal would end at the
  // NUL and the check would never see it.
  struct Case {
    const char* what;
    std::function<void(Rule&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a sound rule", [](Rule&) {}, ""},
      {"a batch without hosts", [](Rule& r) { r.Batches = "b1", r.AlertTargets.clear(); }, "批次中无(连接)主机，请重新选择"},
      {"no hosts at all", [](Rule& r) { r.AlertTargets.clear(); }, "请选择监控机器"},
      {"no hosts beats a bad threshold", [](Rule& r) { r.AlertTargets.clear(), r.AlarmThreshold = "x"; }, "请选择监控机器"},
      {"a threshold that is no number", [](Rule& r) { r.AlarmThreshold = "80 or up"; }, vorn::rules::kBadThreshold},
      {"any threshold where the expression takes none", [](Rule& r) { r.MonitorMetrics = "服务器宕机", r.AlarmThreshold = "x"; }, ""},
      {"a NUL in the name", [](Rule& r) { r.AlertName = std::string("a\0b", 3); }, vorn::rules::kNulInRule},
      {"a NUL in the batches", [](Rule& r) { r.Batches = std::string("\0", 1); }, vorn::rules::kNulInRule},
  };
  for (const auto& c : cases) {
    Rule r = rule();
    c.change(r);
    auto err = vorn::rules::CheckRuleBody(r);
    // An accepted body is compared as an empty text, so one column covers both outcomes.
    EXPECT_EQ(err ? err.text() : std::string(), c.want) << c.what;
  }
}

}  // namespace
