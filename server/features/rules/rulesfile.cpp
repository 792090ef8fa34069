#include "server/features/rules/rulesfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/command.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/url.hpp"
#include "server/utils/timeouts.hpp"

namespace vorn::rules {

namespace {

constexpr const char* kRestartFailed = "重启prometheus失败:";

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + utils::ErrnoText(err);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates an empty file with mode 0644 when the path does not exist: Prometheus, another user,
// reads the rules file, whatever the service's umask. An existing file keeps its mode.
vorn::Error ensureFile(const std::string& path, const char* failPrefix) {
  if (exists(path)) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return vorn::Error(failPrefix + sysError("open", path, errno));
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return vorn::Error(failPrefix + sysError("chmod", path, err));
  return {};
}

// The name a file at path is removed by: the path itself, or where it is a symbolic link, the
// link's target (the link stays). The package makes the scratch file such a link, into a
// directory of the service's own: the rules directory is not the service's to add names to.
Result<std::string> removalPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return vorn::Error(sysError("readlink", path, errno));
  if (static_cast<size_t>(n) == sizeof buf) return vorn::Error(sysError("readlink", path, ENAMETOOLONG));
  std::string target(buf, static_cast<size_t>(n));
  if (target.empty() || target.front() == '/') return target;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 || errno == EINVAL;
}

AlertYaml rulesDocument(const std::vector<AlertRule>& entries) {
  return AlertYaml{{Alerts{kRulesGroup, entries}}};
}

// The entries of the stored rules that have hosts, in their order.
std::vector<AlertRule> storedEntries(const std::vector<model::Rule>& stored) {
  std::vector<AlertRule> entries;
  for (const auto& r : stored) {
    if (!r.AlertTargets.empty()) entries.push_back(MakeAlertRule(r, r.AlertLabel, r.UserName, r.DepartmentName));
  }
  return entries;
}

// The whole file; a missing one reads as empty.
vorn::Error readAll(const std::string& path, std::string& out) {
  out.clear();
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errno == ENOENT ? vorn::Error() : vorn::Error(sysError("open", path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vorn::Error(sysError("read", path, errno));
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

// A map holding exactly these text keys; their values go to the fields.
bool readMap(const YAML::Node& node, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (!node.IsMap() || node.size() != fields.size()) return false;
  for (const auto& [key, field] : fields) {
    const YAML::Node value = node[key];
    if (!value || !value.IsScalar()) return false;
    *field = value.Scalar();
  }
  return true;
}

// The group label in an entry's expression (the first group='...'), else its name.
std::string entryKey(const AlertRule& e) {
  const std::string open = "group='";
  auto at = e.Expression.find(open);
  if (at == std::string::npos) return "name:" + e.AlertName;
  std::string label;
  for (size_t i = at + open.size(); i < e.Expression.size() && e.Expression[i] != '\'';) {
    if (e.Expression[i] == '\\' && i + 1 < e.Expression.size()) ++i;
    label += e.Expression[i++];
  }
  return label;
}

// "name (group label)" for at most the first ten, then how many more.
std::string nameList(const std::vector<const AlertRule*>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size() && i < 10; ++i) {
    if (i) out += ", ";
    out += entries[i]->AlertName + " (" + entryKey(*entries[i]) + ")";
  }
  if (entries.size() > 10) out += " and " + std::to_string(entries.size() - 10) + " more";
  return out;
}

}  // namespace

std::string MarshalAlertYaml(const AlertYaml& doc) {
  std::string out = "groups:\n";
  if (doc.Groups.empty()) return "groups: []\n";
  for (const auto& g : doc.Groups) {
    out += "- name: " + utils::YamlScalar(g.RuleName) + "\n";
    if (g.AlertRules.empty()) {
      out += "  rules: []\n";
      continue;
    }
    out += "  rules:\n";
    for (const auto& r : g.AlertRules) {
      out += "  - alert: " + utils::YamlScalar(r.AlertName) + "\n";
      out += "    expr: " + utils::YamlScalar(r.Expression) + "\n";
      out += "    for: " + utils::YamlScalar(r.Forsearch) + "\n";
      out += "    labels:\n";
      out += "      severity: " + utils::YamlScalar(r.Labels.Severity) + "\n";
      out += "      metric: " + utils::YamlScalar(r.Labels.Metric) + "\n";
      out += "    annotations:\n";
      out += "      description: " + utils::YamlScalar(r.Annotations.Description) + "\n";
      out += "      summary: " + utils::YamlScalar(r.Annotations.Summary) + "\n";
    }
  }
  return out;
}

// ---- builders ----

AlertYaml testDataJoinToYaml(const model::Rule& rule, const std::string& label) {
  return AlertYaml{{Alerts{kTestGroup, {MakeAlertRule(rule, label, "", "")}}}};
}

Result<AlertYaml> addRuleDataJoinToYaml(const rules::RuleRepository& repo, const model::Rule& rule, const std::string& label, const std::string& userName,
                                        const std::string& departmentName) {
  auto stored = repo.QueryRules();
  if (!stored) return stored.error();
  std::vector<AlertRule> entries;
  for (const auto& r : *stored) entries.push_back(MakeAlertRule(r, r.AlertLabel, r.UserName, r.DepartmentName));
  entries.push_back(MakeAlertRule(rule, label, userName, departmentName));
  return rulesDocument(entries);
}

Result<AlertYaml> updateRuleDataJoinToYaml(const rules::RuleRepository& repo, const model::Rule& rule, const std::string& userName,
                                           const std::string& departmentName) {
  auto stored = repo.QueryRules();
  if (!stored) return stored.error();
  std::vector<AlertRule> entries;
  for (const auto& r : *stored) {
    if (r.ID == rule.ID) {
      entries.push_back(MakeAlertRule(rule, rule.AlertLabel, userName, departmentName));
    } else {
      entries.push_back(MakeAlertRule(r, r.AlertLabel, r.UserName, r.DepartmentName));
    }
  }
  return rulesDocument(entries);
}

Result<AlertYaml> deleteRuleDataJoinToYaml(const rules::RuleRepository& repo, const std::string& id) {
  auto stored = repo.QueryRulesNotIncludedId(id);
  if (!stored) return stored.error();
  std::vector<AlertRule> entries;
  for (const auto& r : *stored) entries.push_back(MakeAlertRule(r, r.AlertLabel, r.UserName, r.DepartmentName));
  return rulesDocument(entries);
}

Result<AlertYaml> updateYaml(const rules::RuleRepository& repo) {
  auto stored = repo.QueryRules();
  if (!stored) return stored.error();
  for (const auto& r : *stored) {
    // A rule without hosts goes; a failure is ignored.
    if (r.AlertTargets.empty()) (void)repo.DeleteRule(std::to_string(r.ID));
  }
  return rulesDocument(storedEntries(*stored));
}

Result<std::vector<AlertRule>> ParseRulesEntries(const std::string& text) {
  const vorn::Error foreign("not a rules document of this service");
  std::vector<AlertRule> entries;
  try {
    const YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return entries;
    if (!doc.IsMap() || doc.size() != 1 || !doc["groups"] || !doc["groups"].IsSequence()) return foreign;
    for (const auto& group : doc["groups"]) {
      if (!group.IsMap() || group.size() != 2 || !group["name"] || !group["rules"] || !group["rules"].IsSequence())
        return foreign;
      for (const auto& node : group["rules"]) {
        AlertRule e;
        if (!node.IsMap() || node.size() != 5 || !node["labels"] || !node["annotations"]) return foreign;
        bool ok = readMap(node["labels"], {{"severity", &e.Labels.Severity}, {"metric", &e.Labels.Metric}}) &&
                  readMap(node["annotations"],
                          {{"description", &e.Annotations.Description}, {"summary", &e.Annotations.Summary}});
        for (const auto& [key, field] :
             {std::pair{"alert", &e.AlertName}, std::pair{"expr", &e.Expression}, std::pair{"for", &e.Forsearch}}) {
          const YAML::Node value = node[key];
          ok = ok && value && value.IsScalar();
          if (ok) *field = value.Scalar();
        }
        if (!ok) return foreign;
        entries.push_back(std::move(e));
      }
    }
  } catch (const std::exception& e) {
    return vorn::Error(std::string("yaml: ") + e.what());
  }
  return entries;
}

std::string DescribeRulesChange(const std::vector<AlertRule>& have, const std::vector<AlertRule>& want) {
  std::unordered_map<std::string, std::vector<size_t>> byKey;
  for (size_t i = have.size(); i-- > 0;) byKey[entryKey(have[i])].push_back(i);
  std::vector<bool> matched(have.size(), false);
  std::vector<const AlertRule*> added, changed, removed;
  for (const auto& e : want) {
    auto it = byKey.find(entryKey(e));
    if (it == byKey.end() || it->second.empty()) {
      added.push_back(&e);
      continue;
    }
    size_t i = it->second.back();
    it->second.pop_back();
    matched[i] = true;
    if (!(have[i] == e)) changed.push_back(&e);
  }
  for (size_t i = 0; i < have.size(); ++i)
    if (!matched[i]) removed.push_back(&have[i]);
  std::string out;
  for (const auto& [what, list] : {std::pair{"added", &added}, std::pair{"changed", &changed}, std::pair{"removed", &removed}}) {
    if (list->empty()) continue;
    if (!out.empty()) out += "; ";
    out += std::string(what) + " " + std::to_string(list->size()) + ": " + nameList(*list);
  }
  return out;
}

// ---- steps ----

RulesFile::RulesFile(Options options, const rules::RuleRepository& repo, global::Workers& workers)
    : dir_(options.Dir.empty() ? "/etc/prometheus" : std::move(options.Dir)),
      repo_(repo),
      commandTimeout_(options.CommandTimeout.count() > 0 ? options.CommandTimeout : utils::kDefaultCommandTimeout),
      mode_(options.Mode),
      prometheus_(std::move(options.Prometheus)),
      metrics_(std::move(options.Metrics)),
      rebuilds_(
          [this] {
            try {
              return UpdateAlertConfig();
            } catch (const std::exception& e) {
              return vorn::Error(e.what());
            }
          },
          [&workers](std::function<void()> run) { workers.Post(global::Lane::RulesFile, std::move(run)); }) {}

vorn::Error RulesFile::runChecked(const std::string& command, const char* failPrefix) {
  auto r = utils::RunCommand(command, commandTimeout_);
  if (r.Err) return r.Err;
  std::string err = r.Stderr;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  if (!err.empty()) return vorn::Error(failPrefix + err);
  return {};
}

vorn::Error RulesFile::validityAlertYAML(const std::string& path) {
  if (auto err = ensureFile(path, "创建规则文件失败: ")) return err;
  if (auto err = ensureFile(livePath(), "创建 node_rules.yaml 失败: ")) return err;
  if (auto err = runChecked("promtool check config --lint=none " + utils::ShellWord(configPath()), "prometheus配置文件有误:"))
    return err;
  return runChecked("promtool check rules --lint=none " + utils::ShellWord(path), "告警规则配置文件有误:");
}

vorn::Error RulesFile::updateAlertYAML(const std::string& path, const AlertYaml& doc) {
  Fd f{::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
  if (f.fd < 0) return vorn::Error(sysError("open", path, errno));
  if (!writeAll(f.fd, MarshalAlertYaml(doc))) return vorn::Error(sysError("write", path, errno));
  return validityAlertYAML(path);
}

vorn::Error RulesFile::backupPromAlertYAML() {
  if (auto err = ensureFile(livePath(), "创建 node_rules.yaml 失败: ")) return err;
  return runChecked("cp " + utils::ShellWord(livePath()) + " " + utils::ShellWord(backupPath()), "备份告警规则文件有误:");
}

vorn::Error RulesFile::reloadZeltaMonitor() {
  if (auto err = runChecked("systemctl stop prometheus && systemctl start prometheus", kRestartFailed)) return err;
  restarted_.store(true);
  return {};
}

vorn::Error RulesFile::reloadPrometheus() {
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = utils::url::Url{"http", prometheus_, "/-/reload", {}}.String();
  req.Timeout = commandTimeout_;
  req.ConnectTimeout = timeouts::ConnectWithin(req.Timeout);
  auto res = http::Do(req);
  if (!res) return vorn::Error(std::string(kRestartFailed) + res.error().text());
  if (res->Status != 200) {
    std::string why(utils::TrimSpace(res->Body));
    if (why.empty()) why = "status " + std::to_string(res->Status);
    return vorn::Error(kRestartFailed + why);
  }
  return {};
}

vorn::Error RulesFile::applyFile() { return mode_ == Apply::Reload ? reloadPrometheus() : reloadZeltaMonitor(); }

vorn::Error RulesFile::rollBackPromAlertYAML() {
  if (!exists(backupPath())) return vorn::Error("备份文件不存在，无法恢复");
  return runChecked("cp " + utils::ShellWord(backupPath()) + " " + utils::ShellWord(livePath()), "恢复规则配置文件有误:");
}

// ---- operations ----

vorn::Error RulesFile::TestingUpdateRule(const AlertYaml& doc) {
  const std::string path = testPath();
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return vorn::Error("创建测试文件出错：" + sysError("open", path, errno));
  if (auto err = updateAlertYAML(path, doc)) return err;
  auto removed = removalPath(path);
  if (!removed) return vorn::Error("删除测试文件出错：" + removed.error().text());
  if (::unlink(removed->c_str()) != 0) return vorn::Error("删除测试文件出错：" + sysError("remove", *removed, errno));
  return {};
}

void RulesFile::count(const char* result) {
  if (metrics_) metrics_->RulesRebuild(result);
}

vorn::Error RulesFile::UpdateAlertYml(const AlertYaml& doc) {
  if (auto err = backupPromAlertYAML()) return err;
  vorn::Error failed = updateAlertYAML(livePath(), doc);
  bool applying = false;
  if (!failed) {
    count("validated");
    applying = true;
    failed = applyFile();
    if (!failed) {
      count("applied");
      return {};
    }
  }
  if (auto err = rollBackPromAlertYAML()) return err;
  count("restored");
  // A reload that failed leaves Prometheus as it was; it is asked again so that it runs the
  // restored file whatever it read meanwhile. (A failed restart is not repeated.)
  if (applying && mode_ == Apply::Reload) {
    if (auto err = reloadPrometheus()) logger::Error("restored rules file not reloaded: %s", err.text().c_str());
  }
  return failed;
}

vorn::Error RulesFile::UpdateAlertConfig() {
  auto doc = updateYaml(repo_);
  if (!doc) return doc.error();
  return UpdateAlertYml(*doc);
}

Result<std::string> RulesFile::RepairFromDatabase() {
  auto stored = repo_.QueryRules();
  if (!stored) return stored.error();
  const std::vector<AlertRule> want = storedEntries(*stored);
  std::string text;
  if (auto err = readAll(livePath(), text)) return err;
  auto have = ParseRulesEntries(text);
  if (have && *have == want) return std::string();
  std::string what = have ? DescribeRulesChange(*have, want)
                          : "unreadable file (" + have.error().text() + ") replaced by " + std::to_string(want.size()) +
                                " rules";
  if (what.empty()) what = "rules reordered";
  if (auto err = UpdateAlertConfig()) return err;
  return what;
}

vorn::Error RulesFile::RestorePrevious() {
  if (auto err = rollBackPromAlertYAML()) return err;
  count("restored");
  return applyFile();
}

void RulesFile::RequestRebuild(std::function<void(const vorn::Error&)> done) { rebuilds_.Request(std::move(done)); }

}  // namespace vorn::rules
