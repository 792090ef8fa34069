/*
 * Checks how hosts and rules stored in the database become Prometheus target groups. Each test
 * fills the tables with SQL, then reads them through MonitorTargetsUpdate, which gives the groups
 * beside an error, and in two tests also through TargetsDocument, which gives the JSON text or an
 * error. Group 0 holds the hosts; a group for each rule follows, the last inserted rule first.
 * Where both reads are made, they must agree.
 */
#include "repo_fixture.hpp"
#include "server/features/prometheus/targets.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {
class TargetsRepoTest : public RepoTest {};
}  // namespace

TEST_F(TargetsRepoTest, RecordsAndDocumentAgree) {
  // With no rows yet, the host group is there all the same, with null targets and empty labels.
  auto doc = promside::TargetsDocument(targets);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc, "[{\"targets\":null,\"labels\":{\"group\":\"\",\"userName\":\"\",\"departmentName\":\"\"}}]");

  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES "
      "(1, '10.0.0.1', 'v', ''), (2, '10.0.0.2', 'v', ''), (3, 'fd00::7', 'v', '')");
  // The ids are left to the database; the rule_targets rows below count on 1, 2 and 3 in this
  // order.
  SQL("INSERT INTO rules (alert_name, alert_label, user_name, department_name) VALUES "
      "('a', 'LA', 'alice', 'o<p>s'), ('b', 'LB', 'bob', 'dev'), ('c', 'LC', '', '')");
  // Rule 1 lists host 2 before host 1 and rule 2 lists host 1 before host 3, so no sort by host
  // id, up or down, could meet both expectations below.
  SQL("INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (1, '10.0.0.2', 2), (1, '10.0.0.1', 1), (2, '10.0.0.1', 1), "
      "(2, 'fd00::7', 3)");
  auto [groups, err] = promside::MonitorTargetsUpdate(targets);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].Targets, (std::vector<std::string>{"[fd00::7]:9100", "10.0.0.2:9100", "10.0.0.1:9100"}))
      << "an IPv6 address in brackets";
  EXPECT_EQ(groups[2].Targets, (std::vector<std::string>{"10.0.0.1:9100", "[fd00::7]:9100"}));
  // Rule 3 has no targets, yet it keeps its group and its label.
  EXPECT_TRUE(groups[1].Targets.empty());
  EXPECT_EQ(groups[1].Labels.Group, "LC");
  EXPECT_EQ(groups[3].Targets, (std::vector<std::string>{"10.0.0.2:9100", "10.0.0.1:9100"})) << "stored order";
  doc = promside::TargetsDocument(targets);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc, promside::TargetsText(groups));
  EXPECT_NE(doc->find("o\\u003cp\\u003es"), std::string::npos);
}

// Labels travel through the server's array text: every character that text quotes or escapes
// must come back as stored, and NULL columns as empty texts.
TEST_F(TargetsRepoTest, LabelsSurviveTheArrayText) {
  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES (1, NULL, 'v', '')");
  SQL("INSERT INTO rules (alert_name, alert_label, user_name, department_name) VALUES "
      "('a', 'a,b {c} \"d\" \\e', 'NULL', ''), ('b', NULL, '张 三', ' ops ')");
  SQL("INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (2, '10.0.0.9', 1), (1, 'x\"y', 1)");
  auto [groups, err] = promside::MonitorTargetsUpdate(targets);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Targets, (std::vector<std::string>{":9100"}));
  EXPECT_EQ(groups[1].Labels.Group, "");
  EXPECT_EQ(groups[1].Labels.UserName, "张 三");
  EXPECT_EQ(groups[1].Labels.DepartmentName, " ops ");
  EXPECT_EQ(groups[1].Targets, (std::vector<std::string>{"10.0.0.9:9100"}));
  EXPECT_EQ(groups[2].Labels.Group, "a,b {c} \"d\" \\e");
  EXPECT_EQ(groups[2].Labels.UserName, "NULL");
  EXPECT_EQ(groups[2].Targets, (std::vector<std::string>{"x\"y:9100"}));
}

// Hosts are read before rules: when only the rule read fails, the first group comes back with
// the error; when the host read fails, nothing does.
TEST_F(TargetsRepoTest, FailedReads) {
  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES (1, '10.0.0.1', 'v', '')");
  ASSERT_EQ(SQL("ALTER TABLE rules RENAME TO rules_away").ExitCode, 0);
  auto partial = promside::MonitorTargetsUpdate(targets);
  auto doc = promside::TargetsDocument(targets);
  // The name goes back before the results are checked: a failing ASSERT leaves the test at once
  // and would leave the table renamed.
  ASSERT_EQ(SQL("ALTER TABLE rules_away RENAME TO rules").ExitCode, 0);
  ASSERT_TRUE(partial.Err);
  EXPECT_NE(partial.Err.text().find("rules"), std::string::npos) << partial.Err.text();
  ASSERT_EQ(partial.Groups.size(), 1u);
  EXPECT_EQ(partial.Groups[0].Targets, (std::vector<std::string>{"10.0.0.1:9100"}));
  ASSERT_FALSE(doc.ok()) << "a failed read gives no document, not a part of one";
  EXPECT_EQ(doc.error().text(), partial.Err.text());

  ASSERT_EQ(SQL("ALTER TABLE monitor_host_lists RENAME TO hosts_away").ExitCode, 0);
  auto none = promside::MonitorTargetsUpdate(targets);
  ASSERT_EQ(SQL("ALTER TABLE hosts_away RENAME TO monitor_host_lists").ExitCode, 0);
  EXPECT_TRUE(none.Err);
  EXPECT_TRUE(none.Groups.empty());
}
