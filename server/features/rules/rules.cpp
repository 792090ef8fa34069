#include "server/features/rules/rules.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/dao/dao.hpp"
#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/features/hosts/agent.hpp"
#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/rules/alerttemplate.hpp"
#include "server/features/rules/peers.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rule_split.hpp"
#include "server/features/rules/rulesfile.hpp"
#include "server/gateway/gateway.hpp"
#include "server/global/global.hpp"
#include "server/logger/logger.hpp"

namespace vorn::service {
namespace {

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The threshold goes into the expression as written: only a number may.
vorn::Error checkThreshold(const model::Rule& rule) {
  if (ThresholdInExpression(rule.MonitorMetrics) && !IsNumberThreshold(rule.AlarmThreshold)) {
    return vorn::Error(kBadThreshold);
  }
  return {};
}

}  // namespace

const std::vector<std::string>& SeverityWords() {
  static const std::vector<std::string> words = {"紧急", "严重", "中等严重", "警告"};
  return words;
}

Result<RuleSplit> IsAddRule(const model::Rule& rule) {
  auto hosts = dao::MonitorHostAll();
  if (!hosts) return hosts.error();
  std::unordered_set<int64_t> monitored;
  for (const auto& h : *hosts) monitored.insert(h.HostId);
  return SplitTargets(rule, monitored);
}

namespace {

// A rule change in three stages. The caller's thread checks the request and splits its hosts;
// the RulesFile lane then validates, rebuilds and applies the file and changes the database, in
// turn with every other change on this instance, so that each rebuild reads every change stored
// before it; the Remote lane installs the agent and tells the other instances. No stage holds a
// thread while it waits for its turn.
struct RuleChange {
  std::string token;
  std::string webIp;
  RuleSplit split;
  RuleChangeDone done;
};

void finishRuleChange(std::shared_ptr<RuleChange> change) {
  global::Post(global::Lane::Remote, [change] {
    if (auto err = toInstallMonitorAgent(change->token, change->webIp, change->split.ToInstall)) {
      return change->done(err);
    }
    if (auto err = UpdateRuleToOtherInstances(change->token)) return change->done(err);
    change->done(std::move(change->split.Abnormal));
  });
}

// Queues the file-and-database stage; when too many changes wait, the change is refused.
void applyInTurn(std::shared_ptr<RuleChange> change, std::function<vorn::Error(RuleChange&)> apply) {
  bool queued = global::TryPostRequest(global::Lane::RulesFile, [change, apply = std::move(apply)] {
    vorn::Error err;
    try {
      err = apply(*change);
    } catch (const std::exception& e) {
      err = vorn::Error(e.what());
    }
    if (err) return change->done(err);
    finishRuleChange(change);
  });
  if (!queued) change->done(vorn::Error(kTooManyRuleChanges));
}

// The checks of a rule body before anything is read or changed.
vorn::Error checkRule(const model::Rule& rule) {
  if (auto err = checkThreshold(rule)) return err;
  for (const std::string* text : {&rule.AlertName, &rule.CustomDesc, &rule.MonitorMetrics, &rule.AlarmThreshold,
                                  &rule.Forsearch, &rule.Severity, &rule.Batches}) {
    if (text->find('\0') != std::string::npos) return vorn::Error(kNulInRule);
  }
  return {};
}

// Splits the rule's hosts; hosts to install need a web server address fit for their command
// line, refused before anything changes.
Result<std::shared_ptr<RuleChange>> prepareChange(const std::string& token, const std::string& webIp,
                                                  const model::Rule& rule, RuleChangeDone done) {
  if (auto err = checkRule(rule)) return err;
  auto split = IsAddRule(rule);
  if (!split) return split.error();
  if (!split->ToInstall.empty() && !IsPlainWebAddress(webIp)) return vorn::Error(kBadWebAddress);
  return std::make_shared<RuleChange>(RuleChange{token, webIp, std::move(*split), std::move(done)});
}

}  // namespace

void AddRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
             const model::UserInfo& user, RuleChangeDone done) {
  auto change = prepareChange(token, webIp, rule, done);
  if (!change) return done(change.error());
  applyInTurn(*change, [user](RuleChange& c) -> vorn::Error {
    const model::Rule& candidate = c.split.Rule;
    const std::string label = boost::uuids::to_string(boost::uuids::random_generator()());
    if (auto err = TestingUpdateRule(testDataJoinToYaml(candidate, label))) return err;
    auto doc = addRuleDataJoinToYaml(candidate, label, user.UserName, user.DepartmentName);
    if (!doc) return doc.error();
    if (auto err = UpdateAlertYml(*doc)) return err;

    model::Rule stored = candidate;
    stored.ID = 0;
    stored.AlertLabel = label;
    stored.UserId = user.UserId;
    stored.UserName = user.UserName;
    stored.DepartmentId = user.DepartmentId;
    stored.DepartmentName = user.DepartmentName;
    if (auto err = dao::SaveRuleList(stored)) {
      if (containsText(err.text(), dao::kDuplicate)) return vorn::Error("请勿重复添加告警规则");
      return err;
    }
    return {};
  });
}

void UpdateRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
                const model::UserInfo& user, RuleChangeDone done) {
  (void)user;  // the changed rule keeps its owner, and is templated with the owner's names
  auto change = prepareChange(token, webIp, rule, done);
  if (!change) return done(change.error());
  applyInTurn(*change, [id = rule.ID](RuleChange& c) -> vorn::Error {
    const model::Rule& changed = c.split.Rule;
    if (auto err = TestingUpdateRule(testDataJoinToYaml(changed, changed.AlertLabel))) return err;
    // The stored owner's names, which the rule's scrape targets carry: the expression keeps
    // matching its hosts whoever changes the rule.
    std::string ownerName, ownerDept;
    auto stored = dao::QueryRules();
    if (!stored) return stored.error();
    for (const auto& r : *stored) {
      if (r.ID == id) {
        ownerName = r.UserName;
        ownerDept = r.DepartmentName;
      }
    }
    auto doc = updateRuleDataJoinToYaml(changed, ownerName, ownerDept);
    if (!doc) return doc.error();
    if (auto err = UpdateAlertYml(*doc)) return err;
    if (auto err = dao::UpdateRule(id, changed)) {
      if (containsText(err.text(), dao::kDuplicate)) return vorn::Error("请确认该规则是否存在或已做修改");
      return err;
    }
    return {};
  });
}

void DeleteRuleList(const std::string& id, const std::string& token, std::function<void(const vorn::Error&)> done) {
  auto change = std::make_shared<RuleChange>(
      RuleChange{token, "", {}, [done](Result<std::vector<model::RuleTarget>> r) { done(r.error()); }});
  applyInTurn(change, [id](RuleChange&) -> vorn::Error {
    auto doc = deleteRuleDataJoinToYaml(id);
    if (!doc) return doc.error();
    if (auto err = UpdateAlertYml(*doc)) return err;
    return dao::DeleteRule(id);
  });
}

Result<std::vector<model::Rule>> getRulesWithPermissions(const std::string& token,
                                                         const std::vector<model::Rule>& rules) {
  auto ips = VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  return NarrowTargets(rules, std::unordered_set<std::string>(ips->begin(), ips->end()));
}

Result<utils::Page<model::Rule>> SearchRules(const std::string& token, const std::string& search,
                                             const utils::PaginationQ& q) {
  auto page = search.empty() ? dao::QueryRulesPage(q) : dao::SearchRules(search, q);
  if (!page) return page.error();
  auto narrowed = getRulesWithPermissions(token, page->Rows);
  if (!narrowed) return narrowed.error();
  return utils::Page<model::Rule>{std::move(*narrowed), page->Total};
}

std::vector<std::string> GetRuleLevel() {
  std::vector<std::string> out = SeverityWords();
  auto stored = dao::GetRuleLevel();
  if (!stored) return out;
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& s : *stored)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

vorn::Error toInstallMonitorAgent(const std::string& token, const std::string& webIp,
                                  const std::vector<model::RuleTarget>& targets) {
  if (targets.empty()) return {};
  model::MonitorOptRequest req;
  req.AuthToken = token;
  req.WebIP = webIp;
  for (const auto& t : targets) req.HostIds.push_back(t.HostId);
  if (auto err = PrepareRun(req, kOptInstall)) return err;
  logger::Info("批次中未注册的监控主机去注册：%s", RequestText(req).c_str());
  return RunScripts(token, req);
}

}  // namespace vorn::service
