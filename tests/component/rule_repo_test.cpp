/*
 * Checks how rules and their targets are stored, paged, changed and deleted by the rule repository
 * on a real PostgreSQL database. Each test builds rules with makeRule, sends them through ruleRepo
 * and checks the outcome by reading back through the repository or by counting rows with plain
 * SQL. The fixture empties the tables and restarts the id sequences before each test, so ids start
 * at 1 and exact counts hold. The tests also pin down which calls report an error and which
 * succeed without having anything to do.
 */
#include "repo_fixture.hpp"

using namespace vorn;
using namespace vorn::testing;
using model::Rule;
using model::RuleTarget;

namespace {

// The number i sets the name, threshold and label, so two calls with the same i build rules that
// collide, and different numbers build rules that do not. Odd numbers get the first severity and
// even ones the second, which the search in Paging counts on.
Rule makeRule(int i, std::vector<RuleTarget> targets = {}) {
  Rule r;
  r.AlertName = "rule-" + std::to_string(i);
  r.CustomDesc = "desc";
  r.MonitorMetrics = "CPU使用率";
  r.AlarmThreshold = std::to_string(50 + i);
  r.Forsearch = "1m";
  r.Severity = i % 2 ? "紧急" : "警告";
  r.AlertLabel = "label-" + std::to_string(i);
  r.Batches = "[]";
  r.UserId = 7;
  r.UserName = "alice";
  r.DepartmentId = 3;
  r.DepartmentName = "ops";
  r.AlertTargets = std::move(targets);
  return r;
}

// A derived fixture gives these tests a suite name of their own. The suite setup it inherits drops
// and recreates the database before the first of them runs.
class RuleRepoTest : public RepoTest {};

}  // namespace

TEST_F(RuleRepoTest, SaveAndReadBackWithTargets) {
  auto r = makeRule(1, {{0, 0, "10.0.0.1", 11}, {0, 0, "10.0.0.2", 12}});
  ASSERT_FALSE(ruleRepo.SaveRuleList(r));
  // SaveRuleList writes the generated ids back into the caller's object, for the rule and for its
  // targets. Later tests rely on this when they pass r.ID on.
  EXPECT_GT(r.ID, 0);
  ASSERT_EQ(r.AlertTargets.size(), 2u);
  EXPECT_GT(r.AlertTargets[0].ID, 0);
  EXPECT_EQ(r.AlertTargets[1].RuleId, r.ID);
  auto bare = makeRule(2);
  ASSERT_FALSE(ruleRepo.SaveRuleList(bare));

  auto all = ruleRepo.QueryRules();
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, bare.ID) << "newest first";
  // A rule without targets must still be returned, with an empty list.
  EXPECT_TRUE((*all)[0].AlertTargets.empty());
  const auto& got = (*all)[1];
  EXPECT_EQ(got.AlertName, r.AlertName);
  EXPECT_EQ(got.AlertLabel, r.AlertLabel);
  EXPECT_EQ(got.DepartmentName, "ops");
  // This compares the whole lists, so the ids filled in by the save and the order of the targets
  // must match as well.
  EXPECT_EQ(got.AlertTargets, r.AlertTargets);
  EXPECT_FALSE(got.AbnormalTargets.has_value());
}

TEST_F(RuleRepoTest, DuplicatesAreRefusedAndLeaveNothing) {
  auto r = makeRule(1, {{0, 0, "10.0.0.1", 11}});
  ASSERT_FALSE(ruleRepo.SaveRuleList(r));
  // The target differs from the first rule's, so the conflict can only come from the rule itself.
  // The count of 1 below shows that the new target was not stored either.
  auto again = makeRule(1, {{0, 0, "10.0.0.9", 19}});
  auto err = ruleRepo.SaveRuleList(again);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "重复键违反唯一约束");
  EXPECT_EQ(err.kind(), ErrorKind::Duplicate);
  EXPECT_EQ(SQL("SELECT count(*) FROM rule_targets").Stdout, "1");

  // The same host twice in one rule: the target insert violates the unique index.
  auto twice = makeRule(2, {{0, 0, "10.0.0.5", 15}, {0, 0, "10.0.0.5", 15}});
  err = ruleRepo.SaveRuleList(twice);
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this is a prefix check. A failure while
  // storing targets carries this prefix, whereas the duplicate rule above returned the bare
  // message; the kind is Duplicate in both cases, so callers should go by kind and not by text.
  EXPECT_EQ(err.text().rfind("创建规则时发生错误：", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("重复键违反唯一约束"), std::string::npos);
  EXPECT_EQ(err.kind(), ErrorKind::Duplicate);
  EXPECT_NE(err.text().find("idx_rule_ip"), std::string::npos) << "the database's own message is kept";
  EXPECT_EQ(SQL("SELECT count(*) FROM rules").Stdout, "1") << "the rule was rolled back with its targets";
  EXPECT_EQ(SQL("SELECT count(*) FROM rule_targets").Stdout, "1");
}

// The key check before a change touches anything: an addition (0) against every rule, a change
// against the others, and a change of a rule that does not exist takes no key.
TEST_F(RuleRepoTest, KeyTakenByAnotherRule) {
  auto one = makeRule(1);
  auto two = makeRule(2);
  ASSERT_FALSE(ruleRepo.SaveRuleList(one));
  ASSERT_FALSE(ruleRepo.SaveRuleList(two));
  struct Case {
    Rule rule;
    int64_t except;
    bool taken;
  } cases[] = {
      {makeRule(1), 0, true},        {makeRule(3), 0, false},
      {makeRule(1), one.ID, false},  {makeRule(1), two.ID, true},
      {makeRule(1), two.ID + 100, false},
  };
  // Rule 3 takes the name of rule 1 but keeps its own threshold, 53 against 51, so an equal name
  // alone does not make the key taken.
  cases[1].rule.AlertName = makeRule(1).AlertName;  // one of the six fields differs
  for (const auto& c : cases) {
    auto taken = ruleRepo.RuleKeyTaken(c.rule, c.except);
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_EQ(*taken, c.taken) << c.rule.AlertName << " except " << c.except;
  }
}

TEST_F(RuleRepoTest, Paging) {
  for (int i = 1; i <= 25; ++i) {
    auto r = makeRule(i, {{0, 0, "10.0.0." + std::to_string(i), i}});
    ASSERT_FALSE(ruleRepo.SaveRuleList(r));
  }
  // With 25 rules, newest first, ids run from 25 down to 1. Page 3 of size 10 skips 20 and leaves
  // ids 5 to 1, so 5 rows starting at id 5; page 4 skips 30 and is empty. Size 0 gives no rows,
  // page 0 acts like page 1, and size -1 returns all rows. The total stays 25 in each case.
  struct Case {
    int64_t size, page;
    size_t count;
    int64_t firstId;
  } cases[] = {{10, 1, 10, 25}, {10, 3, 5, 5}, {10, 4, 0, 0}, {0, 1, 0, 0}, {10, 0, 10, 25}, {-1, 1, 25, 25}};
  for (const auto& c : cases) {
    utils::PaginationQ q;
    q.PageSize = c.size;
    q.CurrentPage = c.page;
    auto page = ruleRepo.QueryRulesPage(q);
    ASSERT_TRUE(page);
    const auto& rules = page->Rows;
    EXPECT_EQ(page->Total, 25) << c.size << "/" << c.page;
    ASSERT_EQ(rules.size(), c.count) << c.size << "/" << c.page;
    // An empty page has no first row to look at.
    if (c.count) {
      EXPECT_EQ(rules[0].ID, c.firstId);
      EXPECT_EQ(rules[0].AlertTargets.size(), 1u);
    }
  }
  utils::PaginationQ q;
  q.PageSize = 5;
  q.CurrentPage = 1;
  auto urgent = ruleRepo.SearchRules("紧急", q);
  ASSERT_TRUE(urgent);
  // The odd numbers from 1 to 25 make 13 rules; Total counts all matches, while the page holds
  // only 5 of them.
  EXPECT_EQ(urgent->Total, 13);
  ASSERT_EQ(urgent->Rows.size(), 5u);
  for (const auto& r : urgent->Rows) EXPECT_EQ(r.Severity, "紧急");
  auto partial = ruleRepo.SearchRules("紧", q);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Total, 0) << "an exact match, not a text search";
}

TEST_F(RuleRepoTest, UpdateReplacesTargetsAndSkipsRepeats) {
  auto r = makeRule(1, {{0, 0, "10.0.0.1", 11}});
  ASSERT_FALSE(ruleRepo.SaveRuleList(r));
  auto changed = makeRule(1);
  changed.AlertName = "renamed";
  changed.AlertLabel = "must-not-change";
  // An empty text is a real new value and overwrites the old one; it does not mean that the field
  // is left alone.
  changed.CustomDesc = "";
  // Three entries become two rows: the repeated address is skipped, where SaveRuleList would
  // refuse it. The rule id 999 is ignored and replaced by the id of the updated rule.
  changed.AlertTargets = {{0, 999, "10.0.0.7", 17}, {0, 0, "10.0.0.7", 17}, {0, 0, "10.0.0.8", 18}};
  ASSERT_FALSE(ruleRepo.UpdateRule(r.ID, changed));
  auto all = ruleRepo.QueryRules();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const auto& got = (*all)[0];
  EXPECT_EQ(got.AlertName, "renamed");
  EXPECT_EQ(got.CustomDesc, "");
  // The label keeps its saved value, whatever the update passes in.
  EXPECT_EQ(got.AlertLabel, r.AlertLabel);
  ASSERT_EQ(got.AlertTargets.size(), 2u);
  EXPECT_EQ(got.AlertTargets[0].IP, "10.0.0.7");
  EXPECT_EQ(got.AlertTargets[0].RuleId, r.ID);
  EXPECT_EQ(got.AlertTargets[1].IP, "10.0.0.8");
  // No such rule: still no error, and no targets left belonging to no rule.
  EXPECT_FALSE(ruleRepo.UpdateRule(424242, changed));
  EXPECT_EQ(SQL("SELECT count(*) FROM rule_targets WHERE rule_id = 424242").Stdout, "0");
}

TEST_F(RuleRepoTest, DeleteLookupsAndHostChecks) {
  auto a = makeRule(1, {{0, 0, "10.0.0.1", 11}});
  auto b = makeRule(2, {{0, 0, "10.0.0.2", 12}});
  ASSERT_FALSE(ruleRepo.SaveRuleList(a));
  ASSERT_FALSE(ruleRepo.SaveRuleList(b));

  auto others = ruleRepo.QueryRulesNotIncludedId(std::to_string(a.ID));
  ASSERT_TRUE(others.ok());
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].ID, b.ID);
  // Ids travel as text and are not checked before the query, so a bad one comes back as an error
  // and not as an empty list.
  EXPECT_FALSE(ruleRepo.QueryRulesNotIncludedId("abc").ok()) << "the database rejects a non-numeric id";
  auto dept = ruleRepo.GetRuleOfDepartment(std::to_string(b.ID));
  ASSERT_TRUE(dept.ok());
  EXPECT_EQ(*dept, 3);
  auto missing = ruleRepo.GetRuleOfDepartment("999999");
  ASSERT_TRUE(missing.ok()) << "a rule that does not exist reads as department 0";
  EXPECT_EQ(*missing, 0);

  // IpIsExistRule goes from the host id to its address, then to any rule's targets.
  auto none = ruleRepo.IpIsExistRule(12);
  // Host 12 is not in monitor_host_lists yet. An unknown host is an error, not false, although
  // rule b already has a target with that number.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "record not found");
  // Host 12 gets the address that rule b targets, host 13 one that no rule uses. This separates a
  // known host without rules, which is ok with false, from an unknown host.
  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES "
      "(12, '10.0.0.2', 'v1', ''), (13, '10.0.0.3', 'v1', '')");
  auto yes = ruleRepo.IpIsExistRule(12);
  ASSERT_TRUE(yes.ok()) << yes.error().text();
  EXPECT_TRUE(*yes);
  auto no = ruleRepo.IpIsExistRule(13);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  ASSERT_FALSE(ruleRepo.RemoveAgentToDeleteRule(12));
  // Dereferencing the result needs a value, so the host row must still be there; only its targets
  // are gone.
  EXPECT_FALSE(*ruleRepo.IpIsExistRule(12));
  ASSERT_FALSE(ruleRepo.DeleteRule(std::to_string(a.ID)));
  ASSERT_FALSE(ruleRepo.DeleteRule("987654")) << "deleting a missing id succeeds";
  // The rule left is b, which outlives the removal of its only target. Rule a took its own target
  // with it, so no targets remain.
  EXPECT_EQ(SQL("SELECT count(*) FROM rules").Stdout, "1");
  EXPECT_EQ(SQL("SELECT count(*) FROM rule_targets").Stdout, "0");
}
