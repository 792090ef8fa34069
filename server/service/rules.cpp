/*
 * Adds, changes, deletes and lists alert rules. An add or change runs in a fixed order: check the
 * threshold, split the hosts by whether they are monitored, try the rule out, replace the alert
 * document, write the database, install agents on unmonitored hosts, then notify the other
 * instances. The first error ends the sequence, so the order decides what has already been
 * applied. Listing instead narrows each rule's hosts to those the token may see.
 */
#include "server/service/rules.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/dao/dao.hpp"
#include "server/logger/logger.hpp"
#include "server/service/agent.hpp"
#include "server/service/agentcmd.hpp"
#include "server/service/alerttemplate.hpp"
#include "server/service/gateway.hpp"
#include "server/service/hosts.hpp"
#include "server/service/peers.hpp"
#include "server/service/rulesfile.hpp"

namespace vorn::service {
namespace {

// Only the address and host id carry over; the two leading members are reset to zero whatever the
// request held.
model::RuleTarget copyTarget(const model::RuleTarget& t) { return model::RuleTarget{0, 0, t.IP, t.HostId}; }

// The rule's own fields (not its hosts, not its owner).
model::Rule ruleFields(const model::Rule& rule) {
  model::Rule r;
  r.ID = rule.ID;
  r.AlertName = rule.AlertName;
  r.CustomDesc = rule.CustomDesc;
  r.MonitorMetrics = rule.MonitorMetrics;
  r.AlarmThreshold = rule.AlarmThreshold;
  r.Forsearch = rule.Forsearch;
  r.Severity = rule.Severity;
  r.AlertLabel = rule.AlertLabel;
  r.Batches = rule.Batches;
  return r;
}

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The threshold goes into the expression as written: only a number may.
vorn::Error checkThreshold(const model::Rule& rule) {
  // A rule whose expression does not take the threshold passes with any text in that field.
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
  RuleSplit out;
  std::vector<model::RuleTarget> targets;
  // Sorts every target by whether its host is monitored now. With hosts 1 and 2 monitored,
  // abnormal targets 2 and 7 and alert targets 1 and 9, the rule gets 2, 1 and 9, while 7 stays
  // abnormal and 9 is to be installed.
  if (rule.AbnormalTargets) {
    for (const auto& t : *rule.AbnormalTargets) {
      (monitored.count(t.HostId) ? targets : out.Abnormal).push_back(copyTarget(t));
    }
  }
  for (const auto& t : rule.AlertTargets) {
    (monitored.count(t.HostId) ? targets : out.ToInstall).push_back(copyTarget(t));
  }
  // Hosts awaiting an agent belong to the rule already, so the document and the stored rule
  // include them before the install is requested.
  targets.insert(targets.end(), out.ToInstall.begin(), out.ToInstall.end());
  out.Rule = ruleFields(rule);
  out.Rule.AlertTargets = std::move(targets);
  return out;
}

Result<std::vector<model::RuleTarget>> AddRule(const std::string& token, const std::string& webIp,
                                               const model::Rule& rule, const model::UserInfo& user) {
  if (auto err = checkThreshold(rule)) return err;
  auto split = IsAddRule(rule);
  if (!split) return split.error();
  // Hosts to install need a web server address fit for their command line: refused before
  // anything changes.
  if (!split->ToInstall.empty() && !IsPlainWebAddress(webIp)) return vorn::Error(kBadWebAddress);
  // This one label goes into the trial, the alert document and the stored row, which ties the
  // three together; a label sent in the request is not used.
  const std::string label = boost::uuids::to_string(boost::uuids::random_generator()());
  // The trial comes before UpdateAlertYml, so a rule it refuses never reaches the real document.
  if (auto err = TestingUpdateRule(testDataJoinToYaml(split->Rule, label))) return err;
  auto doc = addRuleDataJoinToYaml(split->Rule, label, user.UserName, user.DepartmentName);
  if (!doc) return doc.error();
  if (auto err = UpdateAlertYml(*doc)) return err;

  model::Rule stored = split->Rule;
  // A new row must not take over an ID that came with the request.
  stored.ID = 0;
  stored.AlertLabel = label;
  stored.UserId = user.UserId;
  stored.UserName = user.UserName;
  stored.DepartmentId = user.DepartmentId;
  stored.DepartmentName = user.DepartmentName;
  if (auto err = dao::SaveRuleList(stored)) {
    // A duplicate is recognised by its marker in the error text and gets a readable message; other
    // errors pass through unchanged.
    if (containsText(err.text(), dao::kDuplicate)) return vorn::Error("请勿重复添加告警规则");
    return err;
  }
  if (auto err = toInstallMonitorAgent(token, webIp, split->ToInstall)) return err;
  if (auto err = UpdateRuleToOtherInstances(token)) return err;
  // The caller gets back the abnormal hosts that are still not monitored. A member of a local is
  // not moved implicitly, hence the explicit move.
  return std::move(split->Abnormal);
}

Result<std::vector<model::RuleTarget>> UpdateRule(const std::string& token, const std::string& webIp,
                                                  const model::Rule& rule, const model::UserInfo& user) {
  (void)user;  // the changed rule keeps its owner, and is templated with the owner's names
  if (auto err = checkThreshold(rule)) return err;
  auto split = IsAddRule(rule);
  if (!split) return split.error();
  if (!split->ToInstall.empty() && !IsPlainWebAddress(webIp)) return vorn::Error(kBadWebAddress);
  // Unlike an add, a change keeps the label sent with the rule, so no new one is generated.
  if (auto err = TestingUpdateRule(testDataJoinToYaml(split->Rule, split->Rule.AlertLabel))) return err;
  // The stored owner's names, which the rule's scrape targets carry: the expression keeps
  // matching its hosts whoever changes the rule.
  std::string ownerName, ownerDept;
  // Read before the document is built, because the owner's names go into it. If no stored rule has
  // this ID, both names stay empty.
  auto stored = dao::QueryRules();
  if (!stored) return stored.error();
  for (const auto& r : *stored) {
    if (r.ID == rule.ID) {
      ownerName = r.UserName;
      ownerDept = r.DepartmentName;
    }
  }
  auto doc = updateRuleDataJoinToYaml(split->Rule, ownerName, ownerDept);
  if (!doc) return doc.error();
  if (auto err = UpdateAlertYml(*doc)) return err;
  // The split rule was built by ruleFields and so carries no owner, whatever the request claimed.
  if (auto err = dao::UpdateRule(rule.ID, split->Rule)) {
    if (containsText(err.text(), dao::kDuplicate)) return vorn::Error("请确认该规则是否存在或已做修改");
    return err;
  }
  if (auto err = toInstallMonitorAgent(token, webIp, split->ToInstall)) return err;
  if (auto err = UpdateRuleToOtherInstances(token)) return err;
  return std::move(split->Abnormal);
}

vorn::Error DeleteRuleList(const std::string& id, const std::string& token) {
  auto doc = deleteRuleDataJoinToYaml(id);
  if (!doc) return doc.error();
  // The document is replaced before the row is deleted, so an error here leaves the rule stored.
  if (auto err = UpdateAlertYml(*doc)) return err;
  if (auto err = dao::DeleteRule(id)) return err;
  return UpdateRuleToOtherInstances(token);
}

Result<std::vector<model::Rule>> getRulesWithPermissions(const std::string& token,
                                                         const std::vector<model::Rule>& rules) {
  auto ips = VisibleMonitoredAddresses(token);
  if (!ips) return ips.error();
  std::unordered_set<std::string> visible(ips->begin(), ips->end());
  std::vector<model::Rule> out;
  out.reserve(rules.size());
  // Narrowing drops hosts, not rules: a rule with no visible host is still returned, with an empty
  // target list.
  for (const auto& r : rules) {
    model::Rule c = ruleFields(r);
    for (const auto& t : r.AlertTargets)
      if (visible.count(t.IP)) c.AlertTargets.push_back(t);
    c.UserName = r.UserName;
    c.DepartmentName = r.DepartmentName;
    out.push_back(std::move(c));
  }
  return out;
}

vorn::Error SearchRules(const std::string& token, const std::string& search, const utils::PaginationQ& q,
                        std::vector<model::Rule>& rules, int64_t& total) {
  // Results gather in locals, so the caller's rules and total stay unchanged on any error. The
  // count from the query still fits after narrowing, as that removes no rule.
  std::vector<model::Rule> page;
  int64_t count = 0;
  auto err = search.empty() ? dao::QueryRulesPage(q, page, count) : dao::SearchRules(search, q, page, count);
  if (err) return err;
  auto narrowed = getRulesWithPermissions(token, page);
  if (!narrowed) return narrowed.error();
  rules = std::move(*narrowed);
  total = count;
  return {};
}

std::vector<std::string> GetRuleLevel() {
  std::vector<std::string> out = SeverityWords();
  // If the stored levels cannot be read, the fixed words alone are the answer instead of an error.
  auto stored = dao::GetRuleLevel();
  if (!stored) return out;
  // The fixed words come first, then each stored level not yet seen, in stored order: a stored
  // list of 严重, P1, P1 adds a single P1.
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& s : *stored)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

vorn::Error toInstallMonitorAgent(const std::string& token, const std::string& webIp,
                                  const std::vector<model::RuleTarget>& targets) {
  // Both callers pass their list unconditionally, so with nothing to install no request may be
  // sent.
  if (targets.empty()) return {};
  model::MonitorOptRequest req;
  req.AuthToken = token;
  req.WebIP = webIp;
  // All hosts travel in one request, not one request each.
  for (const auto& t : targets) req.HostIds.push_back(t.HostId);
  if (auto err = PrepareRun(req, kOptInstall)) return err;
  logger::Info("批次中未注册的监控主机去注册：%s", RequestText(req).c_str());
  return RunScripts(token, req);
}

}  // namespace vorn::service
