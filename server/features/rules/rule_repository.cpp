/*
 * Reads and writes alert rules and their target hosts in PostgreSQL through libpqxx. Methods build
 * their SQL and run it inside WithConn, where a failure is thrown and comes back as an error
 * value. Reads of whole rules meet in queryRulesWhere, which maps the rows and then attaches the
 * targets in the same transaction; the paged lists add a separate count. Changes run in a
 * pqxx::work and take effect only if the commit at the end is reached, so a rule and its targets
 * change together. The one piece of shared state is the connection slot, held by reference, which
 * must outlive the repository.
 */
#include "server/features/rules/rule_repository.hpp"

#include <map>

#include "server/dao/sql_internal.hpp"
#include "server/logger/logger.hpp"

namespace vorn::rules {
using namespace dao::sql;

namespace {

// The order is a contract with RuleRow: position 0 is id, 9 is user_id, 12 is department_name. A
// column put in the middle would shift the later ones into the wrong fields, so a new one goes at
// the end, with its own line in the mapper.
constexpr const char* kRuleColumns =
    "id, alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, alert_label, batches, "
    "user_id, user_name, department_id, department_name";
// The same contract holds with TargetRow, whose braces fill RuleTarget by position.
constexpr const char* kTargetColumns = "id, rule_id, ip, host_id";

// The mappers read columns by position: every statement selects the column lists above.
model::Rule RuleRow(const pqxx::row& r) {
  model::Rule x;
  x.ID = Int(r[0]);
  x.AlertName = Text(r[1]);
  x.CustomDesc = Text(r[2]);
  x.MonitorMetrics = Text(r[3]);
  x.AlarmThreshold = Text(r[4]);
  x.Forsearch = Text(r[5]);
  x.Severity = Text(r[6]);
  x.AlertLabel = Text(r[7]);
  x.Batches = Text(r[8]);
  x.UserId = Int(r[9]);
  x.UserName = Text(r[10]);
  x.DepartmentId = Int(r[11]);
  x.DepartmentName = Text(r[12]);
  return x;
}

model::RuleTarget TargetRow(const pqxx::row& r) {
  return model::RuleTarget{Int(r[0]), Int(r[1]), Text(r[2]), Int(r[3])};
}

// Reads the targets of the rules just read, in one statement, and hands each rule its own;
// a rule without targets gets an empty list.
void LoadTargets(pqxx::transaction_base& tx, std::vector<model::Rule>& rules) {
  for (auto& r : rules) r.AlertTargets.clear();
  if (rules.empty()) return;
  std::vector<std::string> ids;
  // Keeps the positions in rules under each rule id. The value is a list, so if a rule occurs
  // twice in the input, both copies get its targets.
  std::map<int64_t, std::vector<size_t>> byId;
  for (size_t i = 0; i < rules.size(); ++i) {
    ids.push_back(std::to_string(rules[i].ID));
    byId[rules[i].ID].push_back(i);
  }
  // ORDER BY id fixes the order of targets within a rule. With target rows 1 (rule 4), 2 (rule 9)
  // and 3 (rule 4), rule 4 gets 1 then 3 and rule 9 gets 2, while the rules themselves stay in the
  // order they were read.
  auto res = tx.exec_params(std::string("SELECT ") + kTargetColumns +
                                " FROM rule_targets WHERE rule_id = ANY($1::bigint[]) ORDER BY id",
                            dbmanager::TextArray(ids));
  for (const auto& row : res) {
    auto t = TargetRow(row);
    if (auto it = byId.find(t.RuleId); it != byId.end())
      for (size_t i : it->second) rules[i].AlertTargets.push_back(t);
  }
}

}  // namespace

namespace {

using dbmanager::PgSlot;
using dbmanager::WithConn;

// The statement must select kRuleColumns, since its rows go straight to RuleRow. If either the
// rules or their targets fail to load, the error is returned and the rows read so far are dropped.
Result<std::vector<model::Rule>> queryRulesWhere(const PgSlot& db, const Stmt& s) {
  std::vector<model::Rule> rules;
  auto err = WithConn(db, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    for (const auto& row : s.Run(tx)) rules.push_back(RuleRow(row));
    LoadTargets(tx, rules);
    tx.commit();
  });
  if (err) return err;
  return rules;
}

// Takes row 0 without checking for one, so the statement must give a row even for an empty table;
// count(*) without GROUP BY does, with the value 0.
Result<int64_t> count(const PgSlot& db, const Stmt& s) {
  int64_t n = 0;
  auto err = WithConn(db, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    n = Int(s.Run(tx)[0][0]);
  });
  if (err) return err;
  return n;
}

// Paged rule list: LIMIT and OFFSET as the paging record gives them, then the count.
Result<utils::Page<model::Rule>> pagedRules(const PgSlot& db, const char* fn, const std::string& severity,
                                            bool filter, const utils::PaginationQ& q) {
  // A missing database is reported as an error here, ahead of the query, because a failure of the
  // query itself is turned into an empty page below.
  if (!db.load()) {
    logger::Error("%s: database not initialized (global.PgSql is nil)", fn);
    return vorn::Error("database not initialized");
  }
  Stmt page;
  page.text = std::string("SELECT ") + kRuleColumns + " FROM rules";
  if (filter) page.text += " WHERE severity = " + page.Arg(severity);
  page.text += " ORDER BY id desc";
  // Size 0 gives LIMIT 0 and so no rows; a negative size leaves LIMIT out. Page 3 of size 20 gives
  // (3 - 1) * 20 = OFFSET 40. Page 1 gives 0 and page 0 gives -20; both leave OFFSET out, and
  // PostgreSQL would refuse the negative one.
  if (q.PageSize >= 0) page.text += " LIMIT " + page.Arg(std::to_string(q.PageSize));
  int64_t offset = (q.CurrentPage - 1) * q.PageSize;
  if (offset > 0) page.text += " OFFSET " + page.Arg(std::to_string(offset));
  auto got = queryRulesWhere(db, page);
  if (!got) {
    logger::Error("%s: database query failed: %s", fn, got.error().text().c_str());
    return utils::Page<model::Rule>{};  // an empty page, as the callers expect
  }
  if (!filter) logger::Debug("%s: queried %zu rules from database", fn, got->size());
  // The count repeats the filter but not LIMIT or OFFSET, so it covers every page. It runs after
  // the page's transaction has ended: a rule stored in between is counted though the rows lack it.
  // A failure here is returned as an error, unlike a failed page query.
  Stmt total;
  total.text = "SELECT count(*) FROM rules";
  if (filter) total.text += " WHERE severity = " + total.Arg(severity);
  auto n = count(db, total);
  if (!n) {
    logger::Error("%s: count query failed: %s", fn, n.error().text().c_str());
    return n.error();
  }
  logger::Debug("%s: total count is %lld", fn, static_cast<long long>(*n));
  return utils::Page<model::Rule>{std::move(*got), *n};
}

}  // namespace

Result<std::vector<model::Rule>> RuleRepository::QueryRules() const {
  Stmt s;
  s.text = std::string("SELECT ") + kRuleColumns + " FROM rules ORDER BY id desc";
  return queryRulesWhere(db_, s);
}

Result<utils::Page<model::Rule>> RuleRepository::QueryRulesPage(const utils::PaginationQ& q) const {
  logger::Debug("QueryRulesPage called");
  return pagedRules(db_, "QueryRulesPage", "", false, q);
}

// The filter is equality on severity, not a search in the text. RuleService sends an empty search
// to QueryRulesPage instead.
Result<utils::Page<model::Rule>> RuleRepository::SearchRules(const std::string& severity,
                                                             const utils::PaginationQ& q) const {
  logger::Debug("SearchRules called with search=%s", severity.c_str());
  return pagedRules(db_, "SearchRules", severity, true, q);
}

// An id that no rule has leaves nothing out, and the result is then the same as that of
// QueryRules.
Result<std::vector<model::Rule>> RuleRepository::QueryRulesNotIncludedId(const std::string& id) const {
  Stmt s;
  s.text = std::string("SELECT ") + kRuleColumns + " FROM rules WHERE id <> " + s.Arg(id) + " ORDER BY id desc";
  return queryRulesWhere(db_, s);
}

// RuleService compares the result with the user's department before a change or deletion, so a
// missing rule is refused like one of another department, unless the user's department is itself
// 0.
Result<int64_t> RuleRepository::GetRuleOfDepartment(const std::string& id) const {
  int64_t dept = 0;  // a rule that does not exist reads as department 0
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params("SELECT department_id FROM rules WHERE id = $1", id);
    if (!r.empty()) dept = Int(r[0][0]);
  });
  if (err) return err;
  return dept;
}

namespace {

// Throws the error a failed statement of a rule addition returns: its step named before the
// server's text, the kind kept.
[[noreturn]] void rethrowAs(const char* step) {
  // A bare throw needs an exception in flight, so call this from a catch block only; anywhere else
  // it terminates the program. The two specific handlers stand before the general one so that a
  // lost connection keeps its type and an error already worded gets no second prefix.
  try {
    throw;
  } catch (const pqxx::broken_connection&) {
    throw;
  } catch (const dbmanager::ErrorText&) {
    throw;
  } catch (const std::exception& e) {
    throw dbmanager::ErrorText(step + dbmanager::DBErrorText(e), dbmanager::DBErrorKind(e));
  }
}

// Inserts the new rule's targets: rows with an id of their own take it over; the others get one
// from the sequence. Fills in their ids and the rule's.
void insertTargets(pqxx::work& tx, int64_t ruleId, std::vector<model::RuleTarget>& targets) {
  // Two statements are built side by side because their column lists differ. The index lists
  // remember which target each VALUES row came from, so that the returned ids can be written back.
  // Targets made by SplitTargets have id 0 and go to noId.
  Stmt withId, noId;
  std::vector<size_t> withIdIdx, noIdIdx;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto& t = targets[i];
    Stmt& s = t.ID ? withId : noId;
    (t.ID ? withIdIdx : noIdIdx).push_back(i);
    s.text += s.text.empty() ? "" : ", ";
    s.text += "(";
    if (t.ID) s.text += s.Arg(std::to_string(t.ID)) + "::bigint, ";
    s.text += s.Arg(std::to_string(ruleId)) + "::bigint, " + s.Arg(t.IP) + ", " + s.Arg(std::to_string(t.HostId)) +
              "::bigint)";
  }
  auto run = [&](Stmt& s, const char* columns, const std::vector<size_t>& idx) {
    if (idx.empty()) return;
    // On a conflict only rule_id changes: the existing row moves to the new rule but keeps its
    // stored address and host id. DO UPDATE also makes RETURNING give a row for it, which DO
    // NOTHING would not, and the pairing by position below relies on that.
    s.text = std::string("INSERT INTO rule_targets (") + columns + ") VALUES " + s.text +
             " ON CONFLICT (id) DO UPDATE SET rule_id = excluded.rule_id RETURNING id";
    auto res = s.Run(tx);
    for (size_t i = 0; i < idx.size() && i < res.size(); ++i) {
      targets[idx[i]].ID = Int(res[i][0]);
      targets[idx[i]].RuleId = ruleId;
    }
  };
  run(noId, "rule_id, ip, host_id", noIdIdx);
  run(withId, "id, rule_id, ip, host_id", withIdIdx);
}

}  // namespace

vorn::Error RuleRepository::SaveRuleList(model::Rule& rule) const {
  // The ids are filled into a copy, and the caller's rule is touched only after the commit, so a
  // failed addition leaves it as it was.
  std::vector<model::RuleTarget> targets = rule.AlertTargets;
  int64_t newId = 0;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    pqxx::result dup;
    try {
      dup = tx.exec_params(
          "SELECT id FROM rules WHERE alert_name = $1 AND custom_desc = $2 AND monitor_metrics = $3 AND "
          "alarm_threshold = $4 AND forsearch = $5 AND severity = $6 ORDER BY id LIMIT 1",
          rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold, rule.Forsearch, rule.Severity);
    } catch (...) {
      rethrowAs("查找规则时发生错误：");
    }
    // Thrown outside both try blocks, so the text gets no step prefix; the service recognises the
    // case by its kind. Label, batches and owner do not count for the comparison.
    if (!dup.empty()) throw dbmanager::ErrorText(dbmanager::kDuplicateKey, ErrorKind::Duplicate);
    try {
      auto ins = tx.exec_params(
          "INSERT INTO rules (alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, severity, "
          "alert_label, batches, user_id, user_name, department_id, department_name) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
          rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold, rule.Forsearch, rule.Severity,
          rule.AlertLabel, rule.Batches, static_cast<long long>(rule.UserId), rule.UserName,
          static_cast<long long>(rule.DepartmentId), rule.DepartmentName);
      // The rule row goes in first because its targets need the new id.
      newId = Int(ins[0][0]);
      if (!targets.empty()) insertTargets(tx, newId, targets);
    } catch (...) {
      rethrowAs("创建规则时发生错误：");
    }
    tx.commit();
  });
  if (err) return err;
  rule.ID = newId;
  rule.AlertTargets = std::move(targets);
  return {};
}

// Label and owner are not in the SET list and so keep their stored values, whatever the passed
// rule holds.
vorn::Error RuleRepository::UpdateRule(int64_t id, const model::Rule& rule) const {
  return WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    auto changed = tx.exec_params(
        "UPDATE rules SET alert_name = $1, custom_desc = $2, monitor_metrics = $3, alarm_threshold = $4, "
        "forsearch = $5, severity = $6, batches = $7 WHERE id = $8",
        rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold, rule.Forsearch, rule.Severity,
        rule.Batches, static_cast<long long>(id));
    // No such rule: its targets would belong to no rule (and to whichever rule later gets the
    // id), so nothing is written; as before, that is no error.
    if (changed.affected_rows() == 0) return;
    // The old targets are replaced as a whole. Deleting them first also frees their ids, so a
    // target sent back with its own id can be inserted again. If an id belongs to another rule's
    // row, DO NOTHING skips that target, whereas insertTargets would take the row over.
    tx.exec_params("DELETE FROM rule_targets WHERE rule_id = $1", static_cast<long long>(id));
    for (const auto& t : rule.AlertTargets) {
      if (t.ID) {
        tx.exec_params(
            "INSERT INTO rule_targets (id, rule_id, ip, host_id) VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING "
            "RETURNING id",
            static_cast<long long>(t.ID), static_cast<long long>(id), t.IP, static_cast<long long>(t.HostId));
      } else {
        tx.exec_params(
            "INSERT INTO rule_targets (rule_id, ip, host_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING RETURNING id",
            static_cast<long long>(id), t.IP, static_cast<long long>(t.HostId));
      }
    }
    tx.commit();
  });
}

Result<bool> RuleRepository::RuleKeyTaken(const model::Rule& rule, int64_t exceptId) const {
  bool taken = false;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // Say rules 4 and 9 have the same key. For exceptId 4 row 9 is found and the key is taken; for
    // exceptId 12, which no rule has, EXISTS is false and the answer is false.
    taken = !tx.exec_params(
                   "SELECT id FROM rules WHERE alert_name = $1 AND custom_desc = $2 AND monitor_metrics = $3 AND "
                   "alarm_threshold = $4 AND forsearch = $5 AND severity = $6 AND id <> $7 "
                   "AND ($7 = 0 OR EXISTS (SELECT 1 FROM rules WHERE id = $7)) LIMIT 1",
                   rule.AlertName, rule.CustomDesc, rule.MonitorMetrics, rule.AlarmThreshold, rule.Forsearch,
                   rule.Severity, static_cast<long long>(exceptId))
                 .empty();
  });
  if (err) return err;
  return taken;
}

// An id that no rule has removes nothing and is no error.
vorn::Error RuleRepository::DeleteRule(const std::string& id) const {
  return WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    tx.exec_params("DELETE FROM rule_targets WHERE rule_id = $1", id);
    tx.exec_params("DELETE FROM rules WHERE id = $1", id);
    tx.commit();
  });
}

// Takes the host out of every rule but deletes no rule: one that loses its last target stays
// stored and is read with an empty list.
vorn::Error RuleRepository::RemoveAgentToDeleteRule(int64_t hostId) const {
  return WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    tx.exec_params("DELETE FROM rule_targets WHERE host_id = $1", static_cast<long long>(hostId));
    tx.commit();
  });
}

Result<bool> RuleRepository::IpIsExistRule(int64_t hostId) const {
  logger::Debug("IpIsExistRule 开始检查 hostId=%lld", static_cast<long long>(hostId));
  if (!db_.load()) return vorn::Error("database not initialized");
  logger::Debug("IpIsExistRule 使用新DAO接口检查 hostId=%lld", static_cast<long long>(hostId));
  bool found = false;
  // Carries the missing host out of the callback, so that it becomes an error of its own rather
  // than the answer false.
  std::string notFound;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    auto host = tx.exec_params("SELECT ip FROM monitor_host_lists WHERE host_id = $1 ORDER BY id LIMIT 1",
                               static_cast<long long>(hostId));
    if (host.empty()) {
      notFound = "record not found";
      return;
    }
    auto ip = Text(host[0][0]);
    // The match is by address, not host id, so a target stored under another host id with the same
    // address counts too.
    found = !tx.exec_params("SELECT id FROM rule_targets WHERE ip = $1 ORDER BY id LIMIT 1", ip).empty();
    tx.commit();
  });
  if (err) return err;
  if (!notFound.empty()) return vorn::Error(notFound);
  return found;
}

namespace {

// The values of the statement's one column, each once, in the order the statement gives them.
Result<std::vector<std::string>> column(const PgSlot& db, const char* sql) {
  // Nothing is filtered here: that each value comes once is the work of GROUP BY in the statements
  // passed in.
  std::vector<std::string> out;
  auto err = WithConn(db, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec(sql)) out.push_back(Text(row[0]));
  });
  if (err) return err;
  return out;
}

}  // namespace

Result<std::vector<std::string>> RuleRepository::GetRuleLevel() const {
  // COALESCE puts NULL and empty severities into one group. With rules 1 "a", 2 "b" and 3 "a", the
  // newest ids are 3 for "a" and 2 for "b", so the result is a, b.
  return column(db_, "SELECT COALESCE(severity, '') FROM rules GROUP BY 1 ORDER BY max(id) DESC");
}

Result<std::vector<std::string>> RuleRepository::GetAlertLevel() const {
  return column(db_, "SELECT COALESCE(alert_level, '') FROM alerts GROUP BY 1 ORDER BY max(id) DESC");
}

}  // namespace vorn::rules
