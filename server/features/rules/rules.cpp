#include "server/features/rules/rules.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/features/hosts/agent.hpp"
#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/rules/alerttemplate.hpp"
#include "server/features/rules/peers.hpp"
#include "server/features/rules/rule_checks.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rule_split.hpp"
#include "server/features/rules/rulesfile.hpp"
#include "server/logger/logger.hpp"

namespace vorn::rules {

const std::vector<std::string>& SeverityWords() {
  static const std::vector<std::string> words = {"紧急", "严重", "中等严重", "警告"};
  return words;
}

namespace {

// The refusal of a change whose rule's key fields another rule has; the store says so by the
// error's kind.
vorn::Error refuseDuplicate(vorn::Error err, const char* refusal) {
  if (err && err.kind() == ErrorKind::Duplicate) return vorn::Error(refusal);
  return err;
}

// The database step of a change whose file is written and applied already: when it fails, the
// file as it was before comes back and is applied, so that a refused change leaves nothing.
vorn::Error storeOrRestore(RulesFile& file, vorn::Error stored) {
  if (!stored) return stored;
  if (auto err = file.RestorePrevious()) {
    logger::Error("rules file not restored after the database refused the change: %s", err.text().c_str());
  }
  return stored;
}

}  // namespace

// Only the rule's own department may change or delete it.
vorn::Error RuleService::checkDepartment(const std::string& ruleId, const model::UserInfo& user,
                                         const char* refusal) const {
  auto dept = repo_.GetRuleOfDepartment(ruleId);
  if (!dept) return dept.error();
  if (*dept != user.DepartmentId) return vorn::Error(refusal);
  return {};
}

// A rule whose six key fields another rule already has is refused before anything is touched.
vorn::Error RuleService::checkKeyFree(const model::Rule& rule, int64_t exceptId, const char* refusal) const {
  auto taken = repo_.RuleKeyTaken(rule, exceptId);
  if (!taken) return taken.error();
  return *taken ? vorn::Error(refusal) : vorn::Error();
}

namespace {

constexpr const char* kDuplicateAdd = "请勿重复添加告警规则";
constexpr const char* kDuplicateUpdate = "请确认该规则是否存在或已做修改";

}  // namespace

// A rule change in three stages. The caller's thread checks the request and splits its hosts;
// the RulesFile lane then validates, rebuilds and applies the file and changes the database, in
// turn with every other change on this instance, so that each rebuild reads every change stored
// before it; the Remote lane installs the agent and tells the other instances. No stage holds a
// thread while it waits for its turn.
struct RuleService::Change {
  std::string token;
  std::string webIp;
  RuleSplit split;
  RuleChangeDone done;
};

void RuleService::finishChange(std::shared_ptr<Change> change) {
  workers_.Post(global::Lane::Remote, [this, change] {
    if (auto err = agents_.InstallOnRuleHosts(change->token, change->webIp, change->split.ToInstall)) {
      return change->done(err);
    }
    if (auto err = peers_.UpdateRuleToOtherInstances(change->token)) return change->done(err);
    change->done(std::move(change->split.Abnormal));
  });
}

// Queues the file-and-database stage; when too many changes wait, the change is refused.
void RuleService::applyInTurn(std::shared_ptr<Change> change, std::function<vorn::Error(Change&)> apply) {
  bool queued = workers_.TryPostRequest(global::Lane::RulesFile, [this, change, apply = std::move(apply)] {
    vorn::Error err;
    try {
      err = apply(*change);
    } catch (const std::exception& e) {
      err = vorn::Error(e.what());
    }
    if (err) return change->done(err);
    finishChange(change);
  });
  if (!queued) change->done(vorn::Error(kTooManyRuleChanges));
}

// Checks the chosen hosts against the caller's, then splits them between the monitored ones and
// the rest; hosts to install need a web server address fit for their command line. Each refusal
// comes before anything changes.
Result<std::shared_ptr<RuleService::Change>> RuleService::prepareChange(const std::string& token,
                                                                         const std::string& webIp,
                                                                         const model::Rule& rule,
                                                                         RuleChangeDone done) const {
  auto callerHosts = hosts_.CallerHosts(token);
  if (!callerHosts) return callerHosts.error();
  if (auto err = CheckTargets(rule, *callerHosts)) return err;
  auto hosts = hosts_.Records();
  if (!hosts) return hosts.error();
  std::unordered_set<int64_t> monitored;
  for (const auto& h : *hosts) monitored.insert(h.HostId);
  auto split = SplitTargets(rule, monitored);
  if (!split.ToInstall.empty() && !hosts::IsPlainWebAddress(webIp)) return vorn::Error(hosts::kBadWebAddress);
  return std::make_shared<Change>(Change{token, webIp, std::move(split), std::move(done)});
}

void RuleService::AddRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
                          const model::UserInfo& user, RuleChangeDone done) {
  if (auto err = CheckRuleBody(rule)) return done(err);
  auto change = prepareChange(token, webIp, rule, done);
  if (!change) return done(change.error());
  applyInTurn(*change, [this, user](Change& c) -> vorn::Error {
    const model::Rule& candidate = c.split.Rule;
    if (auto err = checkKeyFree(candidate, 0, kDuplicateAdd)) return err;
    const std::string label = boost::uuids::to_string(boost::uuids::random_generator()());
    if (auto err = rulesFile_.TestingUpdateRule(testDataJoinToYaml(candidate, label))) return err;
    auto doc = addRuleDataJoinToYaml(repo_, candidate, label, user.UserName, user.DepartmentName);
    if (!doc) return doc.error();
    if (auto err = rulesFile_.UpdateAlertYml(*doc)) return err;

    model::Rule stored = candidate;
    stored.ID = 0;
    stored.AlertLabel = label;
    stored.UserId = user.UserId;
    stored.UserName = user.UserName;
    stored.DepartmentId = user.DepartmentId;
    stored.DepartmentName = user.DepartmentName;
    return refuseDuplicate(storeOrRestore(rulesFile_, repo_.SaveRuleList(stored)), kDuplicateAdd);
  });
}

void RuleService::UpdateRule(const std::string& token, const std::string& webIp, const model::Rule& rule,
                             const model::UserInfo& user, RuleChangeDone done) {
  // The changed rule keeps its owner, and is templated with the owner's names.
  if (auto err = checkDepartment(std::to_string(rule.ID), user, "跨部门不能操作，无法编辑")) return done(err);
  if (auto err = CheckRuleBody(rule)) return done(err);
  auto change = prepareChange(token, webIp, rule, done);
  if (!change) return done(change.error());
  applyInTurn(*change, [this, id = rule.ID](Change& c) -> vorn::Error {
    const model::Rule& changed = c.split.Rule;
    if (auto err = checkKeyFree(changed, id, kDuplicateUpdate)) return err;
    if (auto err = rulesFile_.TestingUpdateRule(testDataJoinToYaml(changed, changed.AlertLabel))) return err;
    // The stored owner's names, which the rule's scrape targets carry: the expression keeps
    // matching its hosts whoever changes the rule.
    std::string ownerName, ownerDept;
    auto stored = repo_.QueryRules();
    if (!stored) return stored.error();
    for (const auto& r : *stored) {
      if (r.ID == id) {
        ownerName = r.UserName;
        ownerDept = r.DepartmentName;
      }
    }
    auto doc = updateRuleDataJoinToYaml(repo_, changed, ownerName, ownerDept);
    if (!doc) return doc.error();
    if (auto err = rulesFile_.UpdateAlertYml(*doc)) return err;
    return refuseDuplicate(storeOrRestore(rulesFile_, repo_.UpdateRule(id, changed)), kDuplicateUpdate);
  });
}

void RuleService::DeleteRule(const std::string& id, const std::string& token, const model::UserInfo& user,
                             std::function<void(const vorn::Error&)> done) {
  if (auto err = checkDepartment(id, user, "跨部门不能操作，无法删除")) return done(err);
  auto change = std::make_shared<Change>(
      Change{token, "", {}, [done](Result<std::vector<model::RuleTarget>> r) { done(r.error()); }});
  applyInTurn(change, [this, id](Change&) -> vorn::Error {
    auto doc = deleteRuleDataJoinToYaml(repo_, id);
    if (!doc) return doc.error();
    if (auto err = rulesFile_.UpdateAlertYml(*doc)) return err;
    return storeOrRestore(rulesFile_, repo_.DeleteRule(id));
  });
}

void RuleService::RebuildRulesFile(std::function<void(const vorn::Error&)> done) {
  rulesFile_.RequestRebuild(std::move(done));
}

Result<utils::Page<model::Rule>> RuleService::SearchRules(const std::string& token, const std::string& search,
                                                          const utils::PaginationQ& q) const {
  auto page = search.empty() ? repo_.QueryRulesPage(q) : repo_.SearchRules(search, q);
  if (!page) return page.error();
  auto ips = hosts_.VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  auto narrowed = NarrowTargets(page->Rows, std::unordered_set<std::string>(ips->begin(), ips->end()));
  return utils::Page<model::Rule>{std::move(narrowed), page->Total};
}

model::MetricsAndLevels RuleService::MetricsAndLevels() const {
  model::MetricsAndLevels data;
  data.Metrics = {"cpu使用率", "内存使用率", "网络流入", "网络流出", "磁盘容量", "服务器宕机", "TCP连接数"};
  data.RuleLevel = ruleLevels();
  if (auto levels = repo_.GetAlertLevel()) data.AlertLevel = std::move(*levels);
  data.AlertState = {"活跃", "待处理", "已处理"};
  return data;
}

std::vector<std::string> RuleService::ruleLevels() const {
  std::vector<std::string> out = SeverityWords();
  auto stored = repo_.GetRuleLevel();
  if (!stored) return out;
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& s : *stored)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

}  // namespace vorn::rules
