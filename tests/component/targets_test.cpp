#include "repo_fixture.hpp"
#include "server/service/targets.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {
class TargetsRepoTest : public RepoTest {};
}  // namespace

TEST_F(TargetsRepoTest, RecordsAndDocumentAgree) {
  std::string doc;
  ASSERT_FALSE(service::TargetsDocument(doc));
  EXPECT_EQ(doc, "[{\"targets\":null,\"labels\":{\"group\":\"\",\"userName\":\"\",\"departmentName\":\"\"}}]");

  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES "
      "(1, '10.0.0.1', 'v', ''), (2, '10.0.0.2', 'v', '')");
  SQL("INSERT INTO rules (alert_name, alert_label, user_name, department_name) VALUES "
      "('a', 'LA', 'alice', 'o<p>s'), ('b', 'LB', 'bob', 'dev'), ('c', 'LC', '', '')");
  SQL("INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (1, '10.0.0.2', 2), (1, '10.0.0.1', 1), (2, '10.0.0.1', 1)");
  std::vector<service::MonitorObject> groups;
  ASSERT_FALSE(service::MonitorTargetsUpdate(groups));
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].Targets, (std::vector<std::string>{"10.0.0.2:9100", "10.0.0.1:9100"}));
  EXPECT_TRUE(groups[1].Targets.empty());
  EXPECT_EQ(groups[1].Labels.Group, "LC");
  EXPECT_EQ(groups[3].Targets, (std::vector<std::string>{"10.0.0.2:9100", "10.0.0.1:9100"})) << "stored order";
  ASSERT_FALSE(service::TargetsDocument(doc));
  EXPECT_EQ(doc, service::TargetsText(groups));
  EXPECT_NE(doc.find("o\\u003cp\\u003es"), std::string::npos);
}
