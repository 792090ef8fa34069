#include "server/features/alerts/occurrence_repository.hpp"

#include "server/dao/sql_internal.hpp"
#include "server/dbmanager/pg_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::alerts {
using namespace dao::sql;

namespace {


// The SET list of the record's non-empty fields (column = $n, ...), in column order.
std::string AlertSetList(Stmt& s, const model::Alert& a) {
  std::string set;
  auto add = [&](const char* column, const std::string& value) {
    if (value.empty()) return;
    set += (set.empty() ? "" : ", ") + std::string(column) + " = " + s.Arg(value);
  };
  if (a.ID) set += std::string(set.empty() ? "" : ", ") + "id = " + s.Arg(std::to_string(a.ID)) + "::bigint";
  add("alert_name", a.AlertName);
  add("group_id", a.GroupId);
  add("ip", a.IP);
  add("user_name", a.UserName);
  add("department_name", a.DepartmentName);
  add("alert_level", a.AlertLevel);
  add("summary", a.Summary);
  add("metric", a.Metric);
  add("description", a.Description);
  add("alert_time", a.AlertTime);
  add("alert_end_time", a.AlertEndTime);
  add("confirm_time", a.ConfirmTime);
  add("complete_time", a.CompleteTime);
  add("handle_state", a.HandleState);
  return set;
}

enum class StateCond { None, Firing, Completed };

// Appends the filters, in their order, to a condition. A time text that is not a decimal
// integer ends the filters there; the conversion error is returned.
vorn::Error addFilters(Stmt& s, std::string& cond, const AlertFilter& f) {
  auto add = [&](const std::string& c) { cond += (cond.empty() ? "" : " AND ") + c; };
  if (!f.AlertName.empty()) add("alert_name LIKE " + s.Arg("%" + f.AlertName + "%"));
  if (!f.IP.empty()) add("ip LIKE " + s.Arg("%" + f.IP + "%"));
  if (!f.Level.empty()) add("alert_level = " + s.Arg(f.Level));
  if (!f.HandleState.empty()) add("handle_state = " + s.Arg(f.HandleState));
  auto range = [&](const char* column, const std::string& from, const std::string& to) -> vorn::Error {
    if (from.empty() || to.empty()) return {};
    auto a = utils::UnixTimeToShanghai(from);
    if (!a) return a.error();
    auto b = utils::UnixTimeToShanghai(to);
    if (!b) return b.error();
    std::string ts = std::string("to_timestamp(") + column + ", 'YYYY-MM-DD HH24:MI:SS')";
    add(ts + " >= " + s.Arg(utils::TimestampText(*a)) + "::timestamptz AND " + ts + " <= " +
        s.Arg(utils::TimestampText(*b)) + "::timestamptz");
    return {};
  };
  if (auto err = range("alert_time", f.StartFrom, f.StartTo)) return err;
  return range("alert_end_time", f.EndFrom, f.EndTo);
}

// The WHERE text of one search.
struct Built {
  Stmt s;
  std::string where;
  vorn::Error err;  // set when the second alternative of the waiting list cannot be built
};

Built buildSearch(StateCond state, bool waiting, const AlertFilter& f, bool logConversion) {
  Built b;
  std::string cond;
  if (waiting) {
    cond = "(alert_end_time != '' AND handle_state = '已确认')";
    if (auto err = addFilters(b.s, cond, f); err && logConversion) {
      logger::Error("时间戳转换失败：%s", err.text().c_str());
    }
    std::string second = "(alert_end_time != '' AND handle_state = '待确认')";
    if (auto err = addFilters(b.s, second, f)) {
      b.err = err;
      return b;
    }
    b.where = cond + " OR (" + second + ")";
    return b;
  }
  if (state == StateCond::Firing) cond = "alert_end_time = ''";
  if (state == StateCond::Completed) cond = "handle_state = '已完成'";
  if (auto err = addFilters(b.s, cond, f); err && logConversion) {
    logger::Error("时间戳转换失败：%s", err.text().c_str());
  }
  b.where = cond;
  return b;
}

// The WHERE text of a caller's alert list, the addresses last; empty where = no statement.
Built buildVisible(const VisibleAlerts& q) {
  Built b;
  if (q.Search) {
    const bool waiting = q.State == AlertState::Waiting;
    const StateCond state = q.State == AlertState::Firing      ? StateCond::Firing
                            : q.State == AlertState::Completed ? StateCond::Completed
                                                               : StateCond::None;
    b = buildSearch(state, waiting, q.Filter, true);
    if (b.err) return b;
  }
  const std::string ips = "ip = ANY(" + b.s.Arg(dbmanager::TextArray(q.IPs)) + "::text[])";
  b.where = b.where.empty() ? ips : "(" + b.where + ") AND " + ips;
  return b;
}

// The counts of a list, or of a search by state alone, have statements of their own, prepared
// with the address array as their one parameter: the database plans each once instead of
// estimating every address anew. With fields searched for there is none.
struct CountStatement {
  const char* plain;  // the name of the list's count, prepared from the list's own condition
  const char* kept;   // the name and text of the count on the kept counts
  const char* keptSQL;
};
// An alert is ended when its end time is not empty; like the list's conditions, a missing end
// time or state matches no state on the kept counts either.
constexpr CountStatement kAllCount{"count_all", "kept_count_all",
                                   "SELECT coalesce(sum(n), 0) FROM alert_counts WHERE ip = ANY($1::text[])"};
constexpr CountStatement kFiringCount{
    "count_firing", "kept_count_firing",
    "SELECT coalesce(sum(n), 0) FROM alert_counts WHERE NOT ended AND ip = ANY($1::text[])"};
constexpr CountStatement kCompletedCount{
    "count_completed", "kept_count_completed",
    "SELECT coalesce(sum(n), 0) FROM alert_counts WHERE handle_state = '已完成' AND ip = ANY($1::text[])"};
constexpr CountStatement kWaitingCount{"count_waiting", "kept_count_waiting",
                                       "SELECT coalesce(sum(n), 0) FROM alert_counts "
                                       "WHERE ended AND handle_state IN ('已确认', '待确认') AND ip = ANY($1::text[])"};

const CountStatement* countStatement(const VisibleAlerts& q) {
  const auto& f = q.Filter;
  if (!f.AlertName.empty() || !f.IP.empty() || !f.Level.empty() || !f.HandleState.empty() ||
      !f.StartFrom.empty() || !f.StartTo.empty() || !f.EndFrom.empty() || !f.EndTo.empty()) {
    return nullptr;
  }
  if (q.Search && q.State == AlertState::Firing) return &kFiringCount;
  if (q.Search && q.State == AlertState::Completed) return &kCompletedCount;
  if (q.Search && q.State == AlertState::Waiting) return &kWaitingCount;
  return &kAllCount;
}

}  // namespace

Result<std::vector<model::Alert>> OccurrenceRepository::Open() {
  std::vector<model::Alert> rows;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec(std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE alert_end_time = ''"))
      rows.push_back(AlertRow(row));
  });
  if (err) return err;
  return rows;
}

Result<AllAlerts> OccurrenceRepository::All() {
  AllAlerts all;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec(std::string("SELECT ") + kAlertColumns + " FROM alerts ORDER BY id desc");
    all.Rows.reserve(r.size());
    for (const auto& row : r) all.Rows.push_back(AlertRow(row));
  });
  if (err) return err;
  int64_t n = 0;
  err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    n = Int(tx.exec("SELECT count(*) FROM alerts")[0][0]);
  });
  if (err) {
    all.Total = err;
  } else {
    all.Total = n;
  }
  return all;
}

vorn::Error OccurrenceRepository::UpdateHandleState(int64_t id, const model::Alert& alert) {
  Stmt s;
  std::string set = AlertSetList(s, alert);
  if (set.empty()) return {};
  s.text = "UPDATE alerts SET " + set + " WHERE id = " + s.Arg(std::to_string(id)) + "::bigint";
  return dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    s.Run(tx);
    tx.commit();
  });
}

vorn::Error OccurrenceRepository::SumCounts() {
  auto pool = pool_.load();
  if (!pool || !pool->AlertCountsKept()) return {};
  // Writers add a row per change; the rows of each address changed since the last time become
  // one per state. A change committed meanwhile is not seen, so it stays for the next time,
  // and two instances doing this at once each sum only the rows they took.
  return dbmanager::WithConn(*pool, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec(
        "WITH changed AS (SELECT DISTINCT ip FROM alert_counts WHERE NOT summed), "
        "taken AS (DELETE FROM alert_counts k USING changed WHERE k.ip = changed.ip "
        "RETURNING k.ip, k.ended, k.handle_state, k.n) "
        "INSERT INTO alert_counts (ip, ended, handle_state, n, summed) "
        "SELECT ip, ended, handle_state, sum(n), true FROM taken GROUP BY 1, 2, 3 HAVING sum(n) <> 0");
  });
}

// The search's conditions are built (and their time texts judged) before the addresses are
// looked at: a caller who sees no host gets the same errors and log lines as any other.
Result<int64_t> OccurrenceRepository::CountVisible(const VisibleAlerts& q) {
  Built b = buildVisible(q);
  if (b.err) return b.err;
  if (q.IPs.empty()) return int64_t{0};
  auto pool = pool_.load();
  if (!pool) return vorn::Error(dbmanager::kNotInitialized);
  b.s.text = "SELECT count(*) FROM alerts WHERE " + b.where;
  const CountStatement* counted = countStatement(q);
  const bool kept = pool->AlertCountsKept();
  int64_t n = 0;
  auto err = dbmanager::WithConn(*pool, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    if (!counted) {
      n = Int(b.s.Run(tx)[0][0]);
      return;
    }
    const char* name = kept ? counted->kept : counted->plain;
    dbmanager::PrepareOnce(c, name, kept ? counted->keptSQL : b.s.text);
    n = Int(tx.exec_prepared(name, b.s.params.back())[0][0]);
  });
  if (err) return err;
  return n;
}

Result<std::vector<StateCount>> OccurrenceRepository::CountByHandleState(const std::vector<std::string>& ips) {
  std::vector<StateCount> counts;
  if (ips.empty()) return counts;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params(
        "SELECT handle_state, count(*) FROM alerts WHERE ip = ANY($1::text[]) GROUP BY handle_state",
        dbmanager::TextArray(ips));
    for (const auto& row : r) counts.push_back({Text(row[0]), Int(row[1])});
  });
  if (err) return err;
  return counts;
}

Result<std::vector<model::Alert>> OccurrenceRepository::PageVisible(const VisibleAlerts& q, int64_t limit,
                                                                   int64_t offset) {
  std::vector<model::Alert> rows;
  Built b = buildVisible(q);
  if (b.err) return b.err;
  if (q.IPs.empty() || limit == 0) return rows;
  auto pool = pool_.load();
  if (!pool) return vorn::Error(dbmanager::kNotInitialized);
  b.s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE " + b.where + " ORDER BY id desc";
  if (limit > 0) b.s.text += " LIMIT " + b.s.Arg(std::to_string(limit));
  if (offset > 0) b.s.text += " OFFSET " + b.s.Arg(std::to_string(offset));
  auto err = dbmanager::WithConn(*pool, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = b.s.Run(tx);
    rows.reserve(r.size());
    for (const auto& row : r) rows.push_back(AlertRow(row));
  });
  if (err) return err;
  return rows;
}

vorn::Error OccurrenceRepository::End(const OccurrenceKey& key, const std::string& endTime) {
  model::Alert end;
  end.AlertEndTime = endTime;
  return UpdateNewest(key, end);
}

vorn::Error OccurrenceRepository::UpdateNewest(const OccurrenceKey& key, const model::Alert& alert) {
  const std::string &alertName = key.AlertName, &groupId = key.GroupId, &ip = key.IP;
  return dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    long long id = 0;
    try {
      pqxx::subtransaction sub(tx, "newest");
      auto r = sub.exec_params(
          "SELECT id FROM alerts WHERE alert_name = $1 AND group_id = $2 AND ip = $3 ORDER BY id desc LIMIT 1",
          alertName, groupId, ip);
      if (!r.empty()) id = Int(r[0][0]);
      sub.commit();
    } catch (const pqxx::broken_connection&) {
      throw;
    } catch (const std::exception&) {
      // The look-up's error is ignored: without a row the id stays 0.
    }
    Stmt s;
    std::string set = AlertSetList(s, alert);
    if (set.empty()) return;
    s.text = "UPDATE alerts SET " + set + " WHERE id = " + s.Arg(std::to_string(id)) +
             "::bigint AND alert_name = " + s.Arg(alertName) + " AND group_id = " + s.Arg(groupId) +
             " AND ip = " + s.Arg(ip);
    s.Run(tx);
    tx.commit();
  });
}

// The duplicate check and the insert run as one statement: atomic on its own, and one round
// trip instead of four (begin, look-up, insert, commit).
vorn::Error OccurrenceRepository::Insert(model::Alert& alert) {
  static const std::string kSave =
      "WITH dup AS (SELECT id FROM alerts WHERE alert_name = $1 AND group_id = $2 AND ip = $3 "
      "AND alert_end_time = $11 ORDER BY id LIMIT 1), "
      "ins AS (INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, "
      "metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) "
      "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14 WHERE NOT EXISTS (SELECT 1 FROM dup) "
      "RETURNING id) "
      "SELECT (SELECT id FROM dup), (SELECT id FROM ins)";
  int64_t id = 0;
  auto err = dbmanager::WithConn(pool_, [&](pqxx::connection& c) {
    dbmanager::PrepareOnce(c, "save_alert", kSave);
    pqxx::nontransaction tx(c);
    pqxx::result r;
    try {
      r = tx.exec_prepared("save_alert", alert.AlertName, alert.GroupId, alert.IP, alert.UserName,
                           alert.DepartmentName, alert.AlertLevel, alert.Summary, alert.Metric, alert.Description,
                           alert.AlertTime, alert.AlertEndTime, alert.ConfirmTime, alert.CompleteTime,
                           alert.HandleState);
    } catch (const pqxx::broken_connection&) {
      throw;
    } catch (const std::exception& e) {
      throw dbmanager::ErrorText(std::string("添加告警时发生错误：") + dbmanager::DBErrorText(e),
                                 dbmanager::DBErrorKind(e));
    }
    if (!r[0][0].is_null()) throw dbmanager::ErrorText(dbmanager::kDuplicateKey, ErrorKind::Duplicate);
    id = Int(r[0][1]);
  });
  if (err) return err;
  alert.ID = id;
  return {};
}

}  // namespace vorn::alerts
