/*
 * Checks the free functions around the monitored hosts: address order, script command lines,
 * script output, the joins of records with visible hosts, and the blanking of tokens in logged
 * text. Nothing here needs a gateway, a database or Redis. Most tests compare against fixed
 * tables; the large join test instead builds its expected lists with a plain nested loop and
 * compares row by row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/host_join.hpp"
#include "server/features/hosts/hostorder.hpp"
#include "server/features/hosts/scriptoutput.hpp"
#include "server/features/hosts/token_redaction.hpp"

using namespace vorn;
using namespace vorn::hosts;

TEST(CompareIPTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"10.0.0.9", "10.0.0.10", -1},   {"10.0.0.10", "10.0.0.9", 1},    {"10.0.0.9", "10.0.0.9", 0},
      {"9.255.255.255", "10.0.0.0", -1}, {"192.168.1.2", "192.168.10.1", -1}, {"10.0.0.1", "10.0.0", 1},
      {"", "", 0},                      {"fe80::1", "fe80::1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareIP(c.a, c.b), c.want) << c.a << " vs " << c.b;

  // Usable as a sort order: every list sorts the same whatever it started as.
  std::vector<std::string> ips = {"10.0.0.10", "10.0.0.9", "2.0.0.1", "10.0.0.9", "::1", "host", "10.0.1.0"};
  std::vector<std::string> sorted = ips;
  auto less = [](const std::string& a, const std::string& b) { return compareIP(a, b) < 0; };
  std::sort(sorted.begin(), sorted.end(), less);
  std::reverse(ips.begin(), ips.end());
  std::sort(ips.begin(), ips.end(), less);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), less));
  std::vector<std::string> dotted;
  // Only the dotted quads have an order worth spelling out. "::1" and "host" have one part each,
  // read from their character codes: ':' counts as 10, so "::1" becomes 10*100 + 10*10 + 1 = 1101,
  // which places it after the quads.
  for (const auto& s : sorted)
    if (std::count(s.begin(), s.end(), '.') == 3) dotted.push_back(s);
  EXPECT_EQ(dotted, (std::vector<std::string>{"2.0.0.1", "10.0.0.9", "10.0.0.9", "10.0.0.10", "10.0.1.0"}));

  // Parts past the fourth, empty and missing parts, and non-digits count as the comparison
  // reads them; sortByIP puts a list in the same order.
  const std::vector<std::string> odd = {"10.0.0.1.7", "10.0.0.1", "1.2.", "1.2", "1..2", "a.b", "10.0.0.1x",
                                        "10.0.0.01", "4294967296.0.0.0", "0.0.0.0", "", "."};
  // Swapping the arguments must flip the sign for every pair, including a text with itself, which
  // must give 0. A sort needs this from its comparison.
  for (const auto& a : odd)
    for (const auto& b : odd) EXPECT_EQ(compareIP(a, b), -compareIP(b, a)) << a << " vs " << b;
  EXPECT_EQ(compareIP("10.0.0.1.7", "10.0.0.1"), 0);
  EXPECT_EQ(compareIP("1.2.", "1.2"), 0);
  EXPECT_EQ(compareIP("10.0.0.01", "10.0.0.1"), 0);
  // The empty second part reads as 0, so both keys are {1, 0, 2, 0}.
  EXPECT_EQ(compareIP("1..2", "1.0.2"), 0);
  // 'x' is 120 and '0' is 48, so the last part becomes 1*10 + 72 = 82, which is greater than 2.
  EXPECT_EQ(compareIP("10.0.0.1x", "10.0.0.2"), 1) << "'x' reads as 72";
  std::vector<std::string> byKey = odd;
  sortByIP(byKey);
  EXPECT_TRUE(std::is_sorted(byKey.begin(), byKey.end(), less));
  // Sorts copies as plain text, so the two lists can be compared whatever order equal keys ended
  // in. sortByIP moves the strings out and back, and this shows that none was lost or doubled.
  auto counted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
  EXPECT_EQ(counted(byKey), counted(odd));
}

// The command lines in the next test carry the address unquoted, so what passes here must mean
// nothing special to a shell. An IPv6 address passes only in brackets, since its colons would
// otherwise mix with the one before a port.
TEST(AgentCommandTest, WebAddressCheck) {
  for (const char* ok : {"10.0.0.1", "10.0.0.1:8443", "platform.example.com", "web-1", "web-1.corp:443", "[::1]",
                         "[fe80::1:2]:8443", "[2001:db8::10.0.0.1]"}) {
    EXPECT_TRUE(IsPlainWebAddress(ok)) << ok;
  }
  // Besides shell characters, these cover the port limits (0 and 65536 fail, as does an empty
  // port), hyphens at either end of a name, empty name parts, and addresses with a scheme or path.
  for (const char* bad : {"", "10.0.0.1;reboot", "a b", "$(id)", "`id`", "web|sh", "x&&y", "10.0.0.1:", "10.0.0.1:0",
                          "10.0.0.1:65536", "10.0.0.1:80:81", "[::1", "[::1]x", "[zz::1]", "::1", "-web", "web-",
                          "web..corp", "web/evil", "web\nx", "http://web", "web\\x", "'web'", "web:12ab"}) {
    EXPECT_FALSE(IsPlainWebAddress(bad)) << bad;
  }
}

TEST(AgentCommandTest, CommandLines) {
  // Installing also fetches the removal script into the plugin directory before the install script
  // runs. The address appears both in the download URLs and as the install script's argument.
  EXPECT_EQ(InstallCommand("10.0.0.5:8443"),
            "mkdir -p /opt/vorn-plugin-monitor/; cd /opt/vorn-plugin-monitor/; "
            "curl -fsSL -o /opt/vorn-plugin-monitor/remove_node_exporter.sh "
            "https://10.0.0.5:8443/zelta-manager/monitor/scripts/remove_node_exporter.sh; "
            "chmod 744 /opt/vorn-plugin-monitor/remove_node_exporter.sh; cd /tmp; "
            "curl -fsSL -o /tmp/install_node_exporter.sh "
            "https://10.0.0.5:8443/zelta-manager/monitor/scripts/install_node_exporter.sh; "
            "sh /tmp/install_node_exporter.sh 10.0.0.5:8443");
  EXPECT_EQ(UpgradeCommand("web"),
            "cd /tmp; curl -fsSL -o /tmp/update_node_exporter.sh https://web/zelta-manager/monitor/scripts/"
            "update_node_exporter.sh; sh /tmp/update_node_exporter.sh web");
  // Unlike install and upgrade, the removal script is run without the address as an argument.
  EXPECT_EQ(RemovalCommand("web"),
            "cd /tmp; curl -fsSL -o /tmp/remove_node_exporter.sh https://web/zelta-manager/monitor/scripts/"
            "remove_node_exporter.sh; sh /tmp/remove_node_exporter.sh");

  // Each field gets a value, so the expected text shows which ones are printed and how: strings
  // are quoted with inner quotes escaped, and AuthToken is left out.
  model::MonitorOptRequest req;
  req.AuthToken = "secret-token-1";
  req.Timeout = 300;
  req.WebIP = "10.0.0.5";
  req.Type = "3";
  req.TaskId = "t";
  req.HostIds = {1, 2};
  req.Command = "cd /tmp; echo \"x\"";
  std::string text = RequestText(req);
  EXPECT_EQ(text, "model.MonitorOptRequest{Timeout:300, WebIP:\"10.0.0.5\", Type:\"3\", TaskId:\"t\", "
                  "HostIds:[]int{1, 2}, Command:\"cd /tmp; echo \\\"x\\\"\"}");
  EXPECT_EQ(text.find("secret-token-1"), std::string::npos);
}

TEST(ScriptOutputTest, Table) {
  struct Case {
    const char* out;
    bool success;
    const char* version;
  } cases[] = {
      {"node_exporter 版本:1.2.3\n安装成功", true, "1.2.3"},
      {"已经安装", true, ""},
      {"版本:1.0.0\n版本:2.0.0:extra\n升级成功", true, "2.0.0"},
      {"版本: 1.6.1 \n卸载成功", true, " 1.6.1 "},
      {"版本 1.6.1\n安装成功", true, ""},                   // a "版本" line without ":" gives none
      {"版本:1.0\n版本未知\n安装成功", true, "1.0"},        // ... and keeps the one found before
      {"版本:1.0\nfailed", false, ""},
      {"", false, ""},
      {"安装成功版本:3", true, "3"},
  };
  // In the third row the later version line wins and its text stops at the next colon, giving
  // 2.0.0. Spaces after the colon are kept, and a version without a success marker is dropped. The
  // type is handed through even when the operation failed.
  for (const auto& c : cases) {
    auto r = MonitorOptStdout(c.out, "1");
    EXPECT_EQ(r.Success, c.success) << c.out;
    EXPECT_EQ(r.Version, c.version) << c.out;
    EXPECT_EQ(r.Type, "1");
  }
}

namespace {

// The department is derived from the host id, so a joined row shows which host its fields came
// from.
model::Host host(int64_t id, const std::string& ip) {
  model::Host h;
  h.HostId = id;
  h.IP = ip;
  h.DeptName = "d" + std::to_string(id);
  return h;
}

// Version and time are derived from the record's own id, not the host's: record 103 gives "v103"
// and "t103".
model::MonitorHostLists record(int64_t id, int64_t hostId) {
  return model::MonitorHostLists{id, hostId, "", "v" + std::to_string(id), "t" + std::to_string(id)};
}

}  // namespace

// The joined lists keep only hosts both sides know, take each side's fields, and come sorted by
// address as numbers.
TEST(HostJoinTest, JoinedAndLeftOverHosts) {
  // Host 4 has no record and record 102 points to host 77, which is not visible, so each side has
  // one entry without a partner.
  const std::vector<model::Host> visible = {host(1, "10.0.0.10"), host(2, "10.0.0.9"), host(3, "10.0.1.1"),
                                            host(4, "9.0.0.1")};
  const std::vector<model::MonitorHostLists> records = {record(100, 3), record(101, 1), record(102, 77),
                                                        record(103, 2)};

  auto joined = JoinMonitored(records, visible);
  std::vector<std::string> ips;
  for (const auto& row : joined) ips.push_back(row.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.1.1"})) << "record 102's host is not visible";
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_EQ(joined[0].ID, 103);
  EXPECT_EQ(joined[0].HostId, 2);
  EXPECT_EQ(joined[0].DeptName, "d2");
  EXPECT_EQ(joined[0].MonitorVersion, "v103");
  EXPECT_EQ(joined[0].MonitorRegistTime, "t103");
  // The join leaves the state empty; HostService::MonitorHostAll fills it in later.
  EXPECT_EQ(joined[0].MonitorAgentStatus, "");

  std::vector<int64_t> recordHostIds;
  for (const auto& r : records) recordHostIds.push_back(r.HostId);
  EXPECT_EQ(MonitoredAddresses(recordHostIds, visible), ips);
  // A host with two records is joined twice, and so is its address.
  auto twice = records;
  // The second record for host 1 goes into both inputs, so JoinMonitored and MonitoredAddresses
  // can be held to the same result.
  twice.push_back(record(104, 1));
  recordHostIds.push_back(1);
  std::vector<std::string> twiceIps;
  for (const auto& row : JoinMonitored(twice, visible)) twiceIps.push_back(row.IP);
  EXPECT_EQ(twiceIps, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.0.10", "10.0.1.1"}));
  EXPECT_EQ(MonitoredAddresses(recordHostIds, visible), twiceIps);

  auto left = WithoutRecord(visible, records);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].IP, "9.0.0.1");

  EXPECT_TRUE(JoinMonitored({}, visible).empty());
  EXPECT_TRUE(MonitoredAddresses(recordHostIds, {}).empty());
  EXPECT_EQ(WithoutRecord(visible, {}).size(), visible.size());
}

// The joins keep the rows, and the order among rows of equal addresses, that pairing every
// record with every host and sorting with compareIP gives (the way the lists were first built).
TEST(HostJoinTest, LargeListsComeOutAsThePairwiseJoinGivesThem) {
  std::vector<model::Host> visible;
  std::vector<model::MonitorHostLists> records;
  const std::vector<std::string> odd = {"10.0.0.1.7", "10.0.0.01", "host", "", "::1", "1..2"};
  for (int i = 0; i < 400; ++i) {
    // Repeated addresses and ids, odd addresses, records of hosts nobody sees.
    std::string ip = i % 9 == 0 ? odd[i % odd.size()] : "10.0." + std::to_string(i % 37) + "." + std::to_string(i % 11);
    // Ids repeat after 150 rows, so ids 0 to 99 occur three times and 100 to 149 twice.
    visible.push_back(host(i % 150, ip));
    // Replaces the department made from the id with one made from the row number, so rows sharing
    // an id or an address can still be told apart.
    visible.back().DeptName = "d" + std::to_string(i);
    // Because i is never a multiple of 3 here, neither is (i * 7) % 180. Hosts whose id is
    // divisible by 3 therefore have no record, and records for ids 150 to 179 match no host.
    if (i % 3 != 0) records.push_back(record(1000 + i, (i * 7) % 180));
  }
  std::vector<model::WebMonitorHostLists> pairwise;
  for (const auto& rec : records)
    for (const auto& h : visible)
      if (h.HostId == rec.HostId) pairwise.push_back({rec.ID, h.HostId, h.IP, h.DeptName, "", "", "", "", "", "", ""});
  auto byAddress = [](const auto& a, const auto& b) { return compareIP(a.IP, b.IP) < 0; };
  // std::sort promises no order among equal addresses. The row-by-row check therefore relies on
  // the join handing its sort the same starting order as this loop: by record, then by host.
  std::sort(pairwise.begin(), pairwise.end(), byAddress);
  auto joined = JoinMonitored(records, visible);
  ASSERT_EQ(joined.size(), pairwise.size());
  // Keeps the comparison from passing on a list too small to show differences in order.
  ASSERT_GT(joined.size(), 100u);
  for (size_t i = 0; i < joined.size(); ++i) {
    EXPECT_EQ(joined[i].ID, pairwise[i].ID) << i;
    EXPECT_EQ(joined[i].DeptName, pairwise[i].DeptName) << i;
  }

  std::vector<model::Host> without;
  for (const auto& h : visible)
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.HostId == h.HostId; }))
      without.push_back(h);
  std::sort(without.begin(), without.end(), byAddress);
  auto left = WithoutRecord(visible, records);
  ASSERT_EQ(left.size(), without.size());
  // The hosts with an id divisible by 3 remain, 134 of the 400 rows.
  ASSERT_GT(left.size(), 20u);
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].DeptName, without[i].DeptName) << i;
}

// Bodies are logged with every AuthToken value blanked, whatever its case or spacing, and
// whether the text is JSON or not.
TEST(TokenRedactionTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"AuthToken":"secret","hostId":"1"})", R"({"AuthToken":"","hostId":"1"})"},
      {R"({"authtoken" : "a\"b", "x":1})", R"({"authtoken" : "", "x":1})"},
      {R"([{"AUTHTOKEN":"t1"},{"AuthToken":"t2"}])", R"([{"AUTHTOKEN":""},{"AuthToken":""}])"},
      {R"({"AuthToken":12})", R"({"AuthToken":12})"},
      {R"({"AuthToken":"unterminated)", R"({"AuthToken":")"},
      {"no token here", "no token here"},
      {"AuthToken", "AuthToken"},
      {"", ""},
  };
  // An escaped quote does not end the value, a number is left as it is, and an unterminated string
  // is cut right after its opening quote.
  for (const auto& c : cases) EXPECT_EQ(WithoutToken(c.in), c.want) << c.in;
}
