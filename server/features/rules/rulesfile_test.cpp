#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "server/dbmanager/pgpool.hpp"
#include "server/features/rules/alerttemplate.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rulesfile.hpp"

using namespace vorn;
using namespace vorn::rules;

namespace {
// The file operations tried here never read the stored rules: a repository without a pool.
const dbmanager::PgSlot kNoDatabase;
const RuleRepository kNoRules{kNoDatabase};
}  // namespace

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

// ---- the files in the rules directory ----

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A rules directory with the commands the rules file runs: promtool refuses a rules file that
// names "refused" (and reads it through whatever path it is given), systemctl does nothing.
// Under a directory of its own, mode 0755, so that another user may reach it.
class RulesDir {
 public:
  RulesDir() {
    char tmpl[] = "/tmp/rulesfile-test-XXXXXX";
    base = ::mkdtemp(tmpl);
    ::chmod(base.c_str(), 0755);
    dir = base + "/prom";
    scratch = base + "/scratch";
    for (const auto& d : {dir, scratch, base + "/bin"}) std::filesystem::create_directory(d);
    WriteFile(base + "/bin/promtool",
              "#!/bin/sh\n[ \"$2\" = rules ] || exit 0\n"
              "if grep -q refused \"$4\"; then echo \"$4: refused\" >&2; exit 1; fi\n",
              0755);
    WriteFile(base + "/bin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(dir + "/prometheus.yml", "rule_files: [node_rules.yaml]\n", 0644);
    path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (base + "/bin:" + path_).c_str(), 1);
  }
  ~RulesDir() {
    ::setenv("PATH", path_.c_str(), 1);
    ::chmod(dir.c_str(), 0755);
    std::filesystem::remove_all(base);
  }

  std::string base, dir, scratch;

 private:
  std::string path_;
};

// Root writes into any directory: as root the checks run in a child process as the user
// 65534, which owns only what it is given; other users run them as themselves. Gives the
// texts f gives, "" for success.
constexpr uid_t kOther = 65534;

std::vector<std::string> AsServiceUser(const std::string& cwd, const std::function<std::vector<std::string>()>& f) {
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0 || ::chdir(cwd.c_str()) != 0) {
      out = "cannot become the other user\n";
    } else {
      for (const auto& text : f()) out += text + "\n";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> texts;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) texts.push_back(line);
  return texts;
}

// Gives a path to the user the checks run as.
void GiveToServiceUser(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
  }
}

RulesFile::Options In(const std::string& dir) {
  RulesFile::Options options;
  options.Dir = dir;
  return options;
}

AlertYaml CheckedDocument(const char* name) {
  model::Rule r;
  r.AlertName = name;
  r.MonitorMetrics = "TCP连接数";
  r.AlarmThreshold = "80";
  r.Forsearch = "0";
  return testDataJoinToYaml(r, "L1");
}

}  // namespace

// The scratch file of a check is removed after a successful check and left for a look after a
// failed one. Where it is a link (into a directory of the service's own, from a rules directory
// the service may not add names to), the link stays and its target is what is written and removed.
TEST(RulesFileTest, ScratchFileBehindALinkIsWrittenAndRemovedAtItsTarget) {
  enum Kind { Plain, AbsoluteLink, RelativeLink };
  struct Case {
    Kind kind;
    const char* name;
    bool valid;
  } cases[] = {{Plain, "accepted", true},       {Plain, "refused", false},
               {AbsoluteLink, "accepted", true}, {AbsoluteLink, "refused", false},
               {RelativeLink, "accepted", true}, {RelativeLink, "refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + ", " + c.name);
    const bool link = c.kind != Plain;
    RulesDir d;
    const std::string scratch = d.dir + "/test.yaml", target = d.scratch + "/test.yaml";
    WriteFile(d.dir + "/node_rules.yaml", "groups: []\n", 0644);
    WriteFile(d.dir + "/node_rules.yaml.bak", "", 0644);
    for (const auto& p : {d.dir + "/node_rules.yaml", d.dir + "/node_rules.yaml.bak", d.scratch}) GiveToServiceUser(p);
    const std::string text = c.kind == AbsoluteLink ? target : "../scratch/test.yaml";
    if (link) {
      ASSERT_EQ(::symlink(text.c_str(), scratch.c_str()), 0);
      // Not the user's: it adds or removes no name there.
      if (::geteuid() != 0) {
        ::chmod(d.dir.c_str(), 0555);
      }
    } else {
      GiveToServiceUser(d.dir);
    }
    const auto before = Names(d.dir);

    global::Workers workers;
    RulesFile rules(In(d.dir), kNoRules, workers);
    auto errors = AsServiceUser(d.base, [&] {
      auto err = rules.TestingUpdateRule(CheckedDocument(c.name));
      return std::vector<std::string>{err ? err.text() : ""};
    });
    ASSERT_EQ(errors.size(), 1u);
    if (c.valid) {
      EXPECT_EQ(errors[0], "");
    } else {
      EXPECT_EQ(errors[0].rfind("告警规则配置文件有误:", 0), 0u) << errors[0];
    }
    EXPECT_EQ(IsLink(scratch), link);
    if (link) {
      EXPECT_EQ(std::filesystem::read_symlink(scratch).string(), text);
      EXPECT_EQ(Names(d.dir), before);
    }
    const std::string written = link ? target : scratch;
    EXPECT_EQ(Exists(written), !c.valid);
    if (!c.valid) {
      EXPECT_EQ(ReadFile(written), MarshalAlertYaml(CheckedDocument(c.name)));
    }
    EXPECT_EQ(ReadFile(d.dir + "/node_rules.yaml"), "groups: []\n") << "a check leaves the live file alone";
  }
}

// With the rules file and its backup the service's own in a directory it may not add names to,
// a change backs the file up, writes, checks and applies it in place.
TEST(RulesFileTest, ChangeInADirectoryTheServiceMayNotAddNamesTo) {
  RulesDir d;
  const std::string live = d.dir + "/node_rules.yaml", backup = d.dir + "/node_rules.yaml.bak";
  WriteFile(live, "groups: []\n", 0644);
  WriteFile(backup, "", 0644);
  for (const auto& p : {live, backup}) GiveToServiceUser(p);
  if (::geteuid() != 0) ::chmod(d.dir.c_str(), 0555);
  const auto before = Names(d.dir);

  global::Workers workers;
  RulesFile rules(In(d.dir), kNoRules, workers);
  const AlertYaml good = CheckedDocument("accepted"), bad = CheckedDocument("refused");
  auto errors = AsServiceUser(d.base, [&] {
    auto applied = rules.UpdateAlertYml(good);
    auto restored = rules.UpdateAlertYml(bad);
    return std::vector<std::string>{applied ? applied.text() : "", restored ? restored.text() : ""};
  });
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1].rfind("告警规则配置文件有误:", 0), 0u) << errors[1];
  // The refused document was backed out: the file and its copy hold the applied one.
  EXPECT_EQ(ReadFile(live), MarshalAlertYaml(good));
  EXPECT_EQ(ReadFile(backup), MarshalAlertYaml(good));
  EXPECT_EQ(Names(d.dir), before);
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Prometheus, another user, reads the rules file: one the service has to create is readable
// by others under any umask; an existing one keeps its mode.
TEST(RulesFileTest, MissingRulesFileIsCreatedReadableByOthers) {
  struct Case {
    int existingMode;  // -1: missing
    mode_t want;
  } cases[] = {{-1, 0644}, {0600, 0600}, {0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existingMode);
    RulesDir d;
    const std::string live = d.dir + "/node_rules.yaml";
    if (c.existingMode >= 0) WriteFile(live, "", static_cast<mode_t>(c.existingMode));
    global::Workers workers;
    RulesFile rules(In(d.dir), kNoRules, workers);
    const mode_t old = ::umask(027);
    auto err = rules.TestingUpdateRule(CheckedDocument("accepted"));
    ::umask(old);
    EXPECT_FALSE(err) << err.text();
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}
