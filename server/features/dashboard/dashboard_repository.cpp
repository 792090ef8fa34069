/*
 * Reads alerts and rules for the dashboard: monthly counts, a line per day and level, handling
 * durations, and lists by state and level. A statement is put together as text on a Stmt, which
 * takes values through Arg, and runs inside WithConn; its rows are copied into plain structs, and
 * a database error is returned in their place. The state and level lists first read broadly and
 * filter in memory, and turn to a narrower statement when that read fails.
 */
#include <ctime>
#include <set>

#include "server/dao/dao.hpp"
#include "server/dao/sql_internal.hpp"
#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::dao {
using namespace sql;
using dbmanager::WithConn;

namespace {

// alert_time is stored as text, so it is parsed before any comparison; to_timestamp places the
// reading in the session's time zone.
constexpr const char* kTs = "to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS')";

// Year and month of today in the process's local zone.
std::pair<int, int> currentMonth() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

// Binds year, month and addresses to s, so it must be given the same Stmt whose text the condition
// goes into. An empty address list matches no row.
std::string monthCondition(Stmt& s, const std::vector<std::string>& ips) {
  auto [y, m] = currentMonth();
  return std::string("EXTRACT(YEAR FROM ") + kTs + ") = " + s.Arg(std::to_string(y)) + " AND EXTRACT(MONTH FROM " +
         kTs + ") = " + s.Arg(std::to_string(m)) + " AND ip = ANY(" + s.Arg(dbmanager::TextArray(ips)) + "::text[])";
}

// column goes into the text as it is, so it must be a constant of the code and not input; the
// callers pass metric and alert_level.
Result<std::vector<AlertCount>> grouped(const char* column, const std::vector<std::string>& ips) {
  Stmt s;
  std::string cond = monthCondition(s, ips);
  s.text = std::string("SELECT ") + column + ", COUNT(*) as count FROM alerts WHERE " + cond + " GROUP BY " + column;
  std::vector<AlertCount> out;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) out.push_back(AlertCount{Text(row[0]), Int(row[1])});
  });
  if (err) return err;
  return out;
}

std::string inList(Stmt& s, const std::vector<std::string>& ips) {
  // IN () is a syntax error in PostgreSQL, while IN (NULL) is never true, so no address means no
  // row.
  if (ips.empty()) return "(NULL)";
  std::string out = "(";
  for (size_t i = 0; i < ips.size(); ++i) out += (i ? ", " : "") + s.Arg(ips[i]);
  return out + ")";
}

std::string limitClause(Stmt& s, int64_t limit) {
  return limit > 0 ? " LIMIT " + s.Arg(std::to_string(limit)) : std::string();
}

Result<std::vector<model::Alert>> runAlerts(const Stmt& s) {
  std::vector<model::Alert> out;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) out.push_back(AlertRow(row));
  });
  if (err) return err;
  return out;
}

// Keeps the records of the listed hosts that pass, up to the limit.
template <class Pred>
std::vector<model::Alert> keep(const std::vector<model::Alert>& all, int64_t limit, const std::vector<std::string>& ips,
                               Pred pass) {
  std::set<std::string> hosts(ips.begin(), ips.end());
  std::vector<model::Alert> out;
  for (const auto& a : all) {
    // Checked before a record is added, so out never exceeds a positive limit; the order of the
    // input decides which records get in.
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (hosts.count(a.IP) && pass(a)) out.push_back(a);
  }
  return out;
}

// Every stored occurrence, newest first; a failed count fails the read as well (the callers
// then fall back to a statement of their own).
Result<std::vector<model::Alert>> readAll() {
  auto rows = runAlerts(Stmt{std::string("SELECT ") + kAlertColumns + " FROM alerts ORDER BY id desc", {}});
  if (!rows) return rows.error();
  if (auto err = WithConn([&](pqxx::connection& c) {
        pqxx::nontransaction tx(c);
        (void)tx.exec("SELECT count(*) FROM alerts");
      })) {
    return err;
  }
  return rows;
}

Result<std::vector<std::string>> distinctColumn(const char* sql) {
  std::vector<std::string> out;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec(sql)) out.push_back(Text(row[0]));
  });
  if (err) return err;
  return out;
}

}  // namespace

// Expects one row per level, as GROUP BY gives it, since kept rows are copied and not merged. Rows
// 严重 2, info 3 and an empty level 1 become 严重 2 and 其他 4.
std::vector<AlertCount> FoldLevels(const std::vector<AlertCount>& rows) {
  static const std::set<std::string> kept = {"严重", "紧急", "警告", "中等严重"};
  std::vector<AlertCount> out;
  int64_t other = 0;
  for (const auto& r : rows) {
    if (kept.count(r.Name)) {
      out.push_back(r);
    } else {
      other += r.Count;
    }
  }
  if (other > 0) out.push_back(AlertCount{"其他", other});
  return out;
}

Result<int64_t> CurrentMonthAlertsCount(const std::vector<std::string>& ips) {
  Stmt s;
  std::string cond = monthCondition(s, ips);
  s.text = "SELECT COUNT(*) FROM alerts WHERE " + cond;
  int64_t n = 0;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    // An aggregate without GROUP BY gives exactly one row, so [0][0] exists even when nothing
    // matches, and then reads 0.
    n = Int(s.Run(tx)[0][0]);
  });
  if (err) return err;
  return n;
}

Result<std::vector<AlertCount>> CurrentMonthAlertsCountByMetric(const std::vector<std::string>& ips) {
  return grouped("metric", ips);
}

Result<std::vector<AlertCount>> CurrentMonthAlertsCountByLevel(const std::vector<std::string>& ips) {
  auto rows = grouped("alert_level", ips);
  if (!rows) return rows.error();
  return FoldLevels(*rows);
}

// Both ends of the range are included. The range is tested on the full time, while the grouping
// parses only the date part, so an alert at 23:10:00 counts for its whole day. The rows come
// ordered by day, which jsonToFormat relies on to keep the points of a series in time order.
Result<std::vector<AlertLine>> CurrentMonthAlertsLineChartByLevel(std::chrono::system_clock::time_point start,
                                                                  std::chrono::system_clock::time_point end,
                                                                  const std::vector<std::string>& ips) {
  auto text = [](std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return utils::TimestampText(utils::ZonedTime{ms, 0});
  };
  Stmt s;
  std::string from = s.Arg(text(start)), to = s.Arg(text(end)), list = s.Arg(dbmanager::TextArray(ips));
  s.text = std::string(
               "SELECT to_char(to_timestamp(alert_time, 'YYYY-MM-DD'), 'YYYY-MM-DD') AS date, alert_level as level, "
               "COUNT(*) as count FROM alerts WHERE ") +
           kTs + " >= " + from + "::timestamptz AND " + kTs + " <= " + to + "::timestamptz AND ip = ANY(" + list +
           "::text[]) GROUP BY to_timestamp(alert_time, 'YYYY-MM-DD'), alert_level "
           "ORDER BY to_timestamp(alert_time, 'YYYY-MM-DD'), alert_level";
  std::vector<AlertLine> out;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) out.push_back(AlertLine{Text(row[0]), Text(row[1]), Int(row[2])});
  });
  if (err) return err;
  return out;
}

// An inner select measures both durations per occurrence and the outer one aggregates them.
// GROUPING SETS ((), (level)) yields the total beside the levels, even when no occurrence matches.
// The total's NULL level reads as the empty text, so only the GROUPING flag tells it from the row
// of the empty level.
Result<std::vector<HandleTimeRow>> HandleTimes(const std::vector<std::string>& ips, int days,
                                               const utils::LocalZone& hostZone) {
  Stmt s;
  const std::string list = s.Arg(dbmanager::TextArray(ips)), hours = s.Arg(std::to_string(days * 24));
  // The session reads texts as Asia/Shanghai time: a host time is taken back to its wall-clock
  // reading and placed in the host's zone (by name, so that its daylight saving time counts).
  const std::string zone = hostZone.Name.empty()
                               ? "make_interval(secs => " + s.Arg(std::to_string(hostZone.OffsetSeconds)) + "::int)"
                               : s.Arg(hostZone.Name) + "::text";
  // An empty or NULL column gives NULL seconds, which count and percentile_cont leave out. A start
  // of 10:00:00 and a confirmation of 02:05:00 on a host at UTC are 02:00:00 and 02:05:00 UTC, so
  // 300 seconds.
  auto secondsTo = [&zone](const char* column) {
    return std::string("EXTRACT(EPOCH FROM (to_timestamp(NULLIF(") + column +
           ", ''), 'YYYY-MM-DD HH24:MI:SS')::timestamp AT TIME ZONE " + zone + ") - " + kTs + ")::float8";
  };
  // percentile_cont interpolates: for 60, 120 and 300 seconds the median is 120 and the 90th
  // percentile 120 + 0.8 × 180 = 264. Without any duration both are NULL.
  auto stats = [](const char* v) {
    return std::string("count(") + v + "), round(percentile_cont(0.5) WITHIN GROUP (ORDER BY " + v +
           "))::bigint, round(percentile_cont(0.9) WITHIN GROUP (ORDER BY " + v + "))::bigint";
  };
  // A level stored as NULL counts with the empty one.
  s.text = "SELECT GROUPING(level) = 1, COALESCE(level, ''), " + stats("c") + ", " + stats("d") +
           " FROM (SELECT COALESCE(alert_level, '') AS level, " + secondsTo("confirm_time") + " AS c, " +
           secondsTo("complete_time") + " AS d FROM alerts WHERE ip = ANY(" + list + "::text[]) AND alert_time <> '' AND " +
           kTs + " >= now() - make_interval(hours => " + hours + "::int)) t GROUP BY GROUPING SETS ((), (level))";
  auto opt = [](const pqxx::field& f) { return f.is_null() ? std::optional<int64_t>() : std::optional(Int(f)); };
  std::vector<HandleTimeRow> out;
  auto err = WithConn([&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) {
      // The indexes follow the select list: flag, level, then count, median and 90th percentile of
      // c and the same of d. A change of that list must be made here too.
      out.push_back(HandleTimeRow{row[0].as<bool>(), Text(row[1]),
                                  DurationStats{Int(row[2]), opt(row[3]), opt(row[4])},
                                  DurationStats{Int(row[5]), opt(row[6]), opt(row[7])}});
    }
  });
  if (err) return err;
  return out;
}

// Lists each severity once, in the order of its first rule; the DISTINCT statement runs only when
// QueryRules fails.
Result<std::vector<std::string>> GetRuleLevel() {
  auto rules = QueryRules();
  if (!rules) return distinctColumn("SELECT DISTINCT severity FROM rules");
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& r : *rules)
    if (seen.insert(r.Severity).second) out.push_back(r.Severity);
  return out;
}

// readAll puts the newest occurrence first, so the levels come in the order of their latest use;
// the DISTINCT fallback promises no order.
Result<std::vector<std::string>> GetAlertLevel() {
  auto all = readAll();
  if (!all) return distinctColumn("SELECT DISTINCT alert_level FROM alerts");
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& x : *all)
    if (seen.insert(x.AlertLevel).second) out.push_back(x.AlertLevel);
  return out;
}

// An empty end time marks an open occurrence. The first read covers all hosts and keep applies
// addresses and limit; the fallback leaves both to the database.
Result<std::vector<model::Alert>> QueryFiringCount(int64_t limit, const std::vector<std::string>& ips) {
  auto firing = runAlerts(Stmt{std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE alert_end_time = ''", {}});
  if (firing) return keep(*firing, limit, ips, [](const model::Alert&) { return true; });
  Stmt s;
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE alert_end_time = '' AND ip IN ";
  s.text += inList(s, ips) + " ORDER BY alert_time desc";
  s.text += limitClause(s, limit);
  return runAlerts(s);
}

// An occurrence waits once it has an end time and is still confirmed or to be confirmed, so none
// is both here and among the firing ones.
Result<std::vector<model::Alert>> QueryWaitProcessCount(int64_t limit, const std::vector<std::string>& ips) {
  if (auto all = readAll()) {
    return keep(*all, limit, ips, [](const model::Alert& x) {
      return !x.AlertEndTime.empty() && (x.HandleState == model::kStateConfirmed || x.HandleState == model::kStateToConfirm);
    });
  }
  Stmt s;
  // The addresses are bound twice, once for each side of the OR: three addresses make 1 + 3 + 3 =
  // 7 values, and a positive limit adds an eighth.
  std::string confirmed = s.Arg(model::kStateConfirmed);
  std::string first = inList(s, ips);
  std::string second = inList(s, ips);
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE (alert_end_time != '' AND handle_state = " +
           confirmed + ") AND ip IN " + first + " OR ((alert_end_time != '' AND handle_state = '待确认') AND ip IN " +
           second + ") ORDER BY id desc";
  s.text += limitClause(s, limit);
  return runAlerts(s);
}

// Only the handling state decides here; the end time is not looked at.
Result<std::vector<model::Alert>> QueryCompletedCount(int64_t limit, const std::vector<std::string>& ips) {
  if (auto all = readAll()) {
    return keep(*all, limit, ips, [](const model::Alert& x) { return x.HandleState == model::kStateCompleted; });
  }
  Stmt s;
  std::string state = s.Arg(model::kStateCompleted);
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE handle_state = " + state + " AND ip IN ";
  s.text += inList(s, ips) + " ORDER BY complete_time desc";
  s.text += limitClause(s, limit);
  return runAlerts(s);
}

}  // namespace vorn::dao
