#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/features/rules/alerttemplate.hpp"
#include "server/features/rules/rulesfile.hpp"

using namespace vorn;
using namespace vorn::rules;

TEST(TemplateTest, Catalogue) {
  const std::string S = "group='G',userName='U',departmentName='D'";
  struct Case {
    const char* metric;
    std::string expr, summary, description;
  } cases[] = {
      {"cpu使用率",
       "100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle'," + S +
           "}[5m])) * 100) > 80",
       "CPU使用率过高,请尽快处理!", "CPU使用大于80%，当前使用率{{ $value }}%. "},
      {"内存使用率",
       "100 - ((node_memory_MemFree_bytes{" + S + "}+node_memory_Cached_bytes{" + S + "}+node_memory_Buffers_bytes{" +
           S + "}) / node_memory_MemTotal_bytes{" + S + "} * 100) > 80",
       "内存使用率过高，请尽快处理!", "内存使用率超过80%,当前使用率{{ $value }}%."},
      {"网络流入",
       "((sum(rate (node_network_receive_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*'," + S +
           "}[5m])) by (instance,group,userName,departmentName)) / 100) > 80",
       "流入网络带宽过高，请尽快处理!", "流入网络带宽持续高于80KB. RX带宽使用量{{$value}} KB."},
      {"网络流出",
       "((sum(rate (node_network_transmit_bytes_total{device!~'tap.*|veth.*|br.*|docker.*|virbr*|lo*'," + S +
           "}[5m])) by (instance,group,userName,departmentName)) / 100) > 80",
       "流出网络带宽过高，请尽快处理!", "流出网络带宽持续高于80KB. RX带宽使用量{{$value}} KB."},
      {"磁盘容量",
       "100-(node_filesystem_avail_bytes{mountpoint='/'," + S + "}/node_filesystem_size_bytes{mountpoint='/'," + S +
           "})*100 > 80",
       "磁盘分区使用率过高，请尽快处理", "磁盘分区使用大于80%，当前使用率{{ $value }}%."},
      {"服务器宕机", "up{" + S + "} == 0", "服务器宕机，请尽快处理!", "服务器宕机时间过长，当前状态{{ $value }}."},
      {"磁盘IO",
       "avg(irate(node_disk_io_time_seconds_total{" + S + "}[1m])) by(instance,job,group,userName,departmentName)* 100 > 80",
       "流入磁盘IO使用率过高,请尽快处理!", "流入磁盘IO大于80%,当前使用率{{ $value }}%."},
      {"TCP连接数", "node_netstat_Tcp_CurrEstab {" + S + "}> 80", "TCP连接数过高!", "TCP连接数大于80,当前连接数为{{ $value }}."},
      {"CPU使用率", "", "", ""},
      {"cpu使用率 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto info = alertTemplate(c.metric, "80", "G", "U", "D");
    EXPECT_EQ(info.Expression, c.expr) << c.metric;
    EXPECT_EQ(info.Summary, c.summary) << c.metric;
    EXPECT_EQ(info.Description, c.description) << c.metric;
  }
}

TEST(TemplateTest, WorkedExampleAndVerbatimThresholds) {
  EXPECT_EQ(alertTemplate("cpu使用率", "80", "abc", "alice", "ops").Expression,
            "100 - (avg by (instance,group,userName, departmentName)(irate(node_cpu_seconds_total{mode='idle',"
            "group='abc',userName='alice',departmentName='ops'}[5m])) * 100) > 80");
  for (const char* t : {"80.5", "1e3", "-1"})
    EXPECT_EQ(alertTemplate("TCP连接数", t, "", "", "").Expression,
              std::string("node_netstat_Tcp_CurrEstab {group='',userName='',departmentName=''}> ") + t);
  EXPECT_EQ(alertTemplate("服务器宕机", "99", "g", "", "").Description, "服务器宕机时间过长，当前状态{{ $value }}.");
}

TEST(TemplateTest, EntryOfARule) {
  model::Rule r;
  r.AlertName = "cpu high";
  r.MonitorMetrics = "cpu使用率";
  r.AlarmThreshold = "90";
  r.Forsearch = "300";
  r.Severity = "紧急";
  auto e = MakeAlertRule(r, "lbl", "u", "d");
  EXPECT_EQ(e.AlertName, "cpu high");
  EXPECT_EQ(e.Forsearch, "300s");
  EXPECT_EQ(e.Labels.Severity, "紧急");
  EXPECT_EQ(e.Labels.Metric, "cpu使用率");
  EXPECT_EQ(e.Annotations.Summary, "CPU使用率过高,请尽快处理!");
  r.Forsearch = "5m";
  EXPECT_EQ(MakeAlertRule(r, "lbl", "u", "d").Forsearch, "5ms");
}

TEST(RulesFileTest, DocumentMatchesTheExpectedFile) {
  model::Rule cpu;
  cpu.AlertName = "cpu-high";
  cpu.MonitorMetrics = "cpu使用率";
  cpu.AlarmThreshold = "80";
  cpu.Forsearch = "60";
  cpu.Severity = "紧急";
  model::Rule tcp;
  tcp.AlertName = "true";
  tcp.MonitorMetrics = "TCP连接数";
  tcp.AlarmThreshold = "-1";
  tcp.Forsearch = "0";
  tcp.Severity = "警告";
  AlertYaml doc{{Alerts{kRulesGroup, {MakeAlertRule(cpu, "abc", "alice", "ops"), MakeAlertRule(tcp, "L2", "bob", "dev")}}}};
  std::ifstream in(std::string(VORN_TEST_DATA) + "/node_rules.yaml");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(MarshalAlertYaml(doc), want.str());

  AlertYaml empty{{Alerts{kRulesGroup, {}}}};
  EXPECT_EQ(MarshalAlertYaml(empty), "groups:\n- name: 监控规则\n  rules: []\n");
}

// Names go into the selector as PromQL string literals; thresholds must be numbers as written.
TEST(TemplateTest, SelectorValuesAreQuotedAndThresholdsAreNumbers) {
  auto info = alertTemplate("TCP连接数", "5", "g'1", "u\\", "d'\\");
  EXPECT_EQ(info.Expression, "node_netstat_Tcp_CurrEstab {group='g\\'1',userName='u\\\\',departmentName='d\\'\\\\'}> 5");

  for (const char* ok : {"80", "80.5", "1e3", "-1", "+2", ".5", "5.", "1.5E-3", "0"}) {
    EXPECT_TRUE(IsNumberThreshold(ok)) << ok;
  }
  for (const char* bad : {"", "0 or up", "80 ", " 80", "1;2", "e3", ".", "-", "1e", "0x10", "Inf", "NaN", "1e+",
                          "80%", "1,000"}) {
    EXPECT_FALSE(IsNumberThreshold(bad)) << bad;
  }
  EXPECT_FALSE(ThresholdInExpression("服务器宕机"));
  EXPECT_TRUE(ThresholdInExpression("cpu使用率"));
}

// The rules of a written file read back as written (quoted scalars included); a file with keys
// this service never writes, or no rules document at all, matches no stored rules.
TEST(RulesFileTest, EntriesReadBackAndForeignFiles) {
  model::Rule tcp;
  tcp.AlertName = "true";  // quoted when written
  tcp.MonitorMetrics = "TCP连接数";
  tcp.AlarmThreshold = "-1";
  tcp.Forsearch = "0";
  tcp.Severity = "警告";
  model::Rule cpu = tcp;
  cpu.AlertName = "cpu: high #1";
  cpu.MonitorMetrics = "cpu使用率";
  std::vector<AlertRule> entries = {MakeAlertRule(tcp, "L1", "o'ps", "d\\x"), MakeAlertRule(cpu, "L2", "bob", "dev")};
  auto back = ParseRulesEntries(MarshalAlertYaml(AlertYaml{{Alerts{kRulesGroup, entries}}}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, entries);
  for (const char* empty : {"", "\n", "# nothing\n"}) {
    auto none = ParseRulesEntries(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  const std::string written = MarshalAlertYaml(AlertYaml{{Alerts{kRulesGroup, {entries[0]}}}});
  for (const std::string& foreign :
       {written + "  - alert: x\n    expr: up\n", written.substr(0, written.size() - 1) + "\n    keep_firing_for: 5m\n",
        std::string("groups: {}\n"), std::string("[unclosed\n"), std::string("groups:\n- name: x\n")}) {
    EXPECT_FALSE(ParseRulesEntries(foreign)) << foreign;
  }
}

TEST(RulesFileTest, ChangeDescribedByGroupLabel) {
  model::Rule r;
  r.MonitorMetrics = "TCP连接数";
  r.Forsearch = "0";
  auto entry = [&](const char* name, const char* threshold, const char* label) {
    r.AlertName = name;
    r.AlarmThreshold = threshold;
    return MakeAlertRule(r, label, "u", "d");
  };
  std::vector<AlertRule> have = {entry("kept", "80", "L1"), entry("other", "99", "L2"), entry("gone", "1", "L3")};
  std::vector<AlertRule> want = {entry("kept", "80", "L1"), entry("other", "52", "L2"), entry("late", "5", "L4")};
  EXPECT_EQ(DescribeRulesChange(have, want), "added 1: late (L4); changed 1: other (L2); removed 1: gone (L3)");
  EXPECT_EQ(DescribeRulesChange(want, want), "");
  // A copy under a label nothing stores is removed, the stored one kept.
  have = {entry("kept", "80", "L1"), entry("kept", "80", "L9")};
  EXPECT_EQ(DescribeRulesChange(have, {entry("kept", "80", "L1")}), "removed 1: kept (L9)");
}
