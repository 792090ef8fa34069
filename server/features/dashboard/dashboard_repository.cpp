#include <ctime>
#include <set>

#include "server/features/dashboard/dashboard_repository.hpp"

#include "server/dao/sql_internal.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::dashboard {
using namespace dao::sql;
using dbmanager::PgSlot;
using dbmanager::WithConn;

namespace {

constexpr const char* kTs = "to_timestamp(alert_time, 'YYYY-MM-DD HH24:MI:SS')";

// Year and month of the instant in the process's local zone.
std::pair<int, int> monthOf(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

std::string monthCondition(Stmt& s, std::chrono::system_clock::time_point now, const std::vector<std::string>& ips) {
  auto [y, m] = monthOf(now);
  return std::string("EXTRACT(YEAR FROM ") + kTs + ") = " + s.Arg(std::to_string(y)) + " AND EXTRACT(MONTH FROM " +
         kTs + ") = " + s.Arg(std::to_string(m)) + " AND ip = ANY(" + s.Arg(dbmanager::TextArray(ips)) + "::text[])";
}

std::string limitClause(Stmt& s, int64_t limit) {
  return limit > 0 ? " LIMIT " + s.Arg(std::to_string(limit)) : std::string();
}

Result<std::vector<model::Alert>> runAlerts(const PgSlot& db, const Stmt& s) {
  std::vector<model::Alert> out;
  auto err = WithConn(db, [&](pqxx::connection& c) {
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
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (hosts.count(a.IP) && pass(a)) out.push_back(a);
  }
  return out;
}

// Instants as the statements compare them.
std::string instantText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return utils::TimestampText(utils::ZonedTime{ms, 0});
}

}  // namespace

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

Result<std::vector<AlertCount>> DashboardRepository::grouped(const char* column,
                                                            const std::vector<std::string>& ips) const {
  Stmt s;
  std::string cond = monthCondition(s, clock_.Now(), ips);
  s.text = std::string("SELECT ") + column + ", COUNT(*) as count FROM alerts WHERE " + cond + " GROUP BY " + column;
  std::vector<AlertCount> out;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) out.push_back(AlertCount{Text(row[0]), Int(row[1])});
  });
  if (err) return err;
  return out;
}

Result<int64_t> DashboardRepository::CurrentMonthAlertsCount(const std::vector<std::string>& ips) const {
  Stmt s;
  std::string cond = monthCondition(s, clock_.Now(), ips);
  s.text = "SELECT COUNT(*) FROM alerts WHERE " + cond;
  int64_t n = 0;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    n = Int(s.Run(tx)[0][0]);
  });
  if (err) return err;
  return n;
}

Result<std::vector<AlertCount>> DashboardRepository::CurrentMonthAlertsCountByMetric(
    const std::vector<std::string>& ips) const {
  return grouped("metric", ips);
}

Result<std::vector<AlertCount>> DashboardRepository::CurrentMonthAlertsCountByLevel(
    const std::vector<std::string>& ips) const {
  auto rows = grouped("alert_level", ips);
  if (!rows) return rows.error();
  return FoldLevels(*rows);
}

Result<std::vector<AlertLine>> DashboardRepository::CurrentMonthAlertsLineChartByLevel(
    std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
    const std::vector<std::string>& ips) const {
  Stmt s;
  std::string from = s.Arg(instantText(start)), to = s.Arg(instantText(end)), list = s.Arg(dbmanager::TextArray(ips));
  s.text = std::string(
               "SELECT to_char(to_timestamp(alert_time, 'YYYY-MM-DD'), 'YYYY-MM-DD') AS date, alert_level as level, "
               "COUNT(*) as count FROM alerts WHERE ") +
           kTs + " >= " + from + "::timestamptz AND " + kTs + " <= " + to + "::timestamptz AND ip = ANY(" + list +
           "::text[]) GROUP BY to_timestamp(alert_time, 'YYYY-MM-DD'), alert_level "
           "ORDER BY to_timestamp(alert_time, 'YYYY-MM-DD'), alert_level";
  std::vector<AlertLine> out;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) out.push_back(AlertLine{Text(row[0]), Text(row[1]), Int(row[2])});
  });
  if (err) return err;
  return out;
}

Result<std::vector<HandleTimeRow>> DashboardRepository::HandleTimes(const std::vector<std::string>& ips, int days,
                                                                    const utils::LocalZone& hostZone) const {
  Stmt s;
  const std::string list = s.Arg(dbmanager::TextArray(ips)), hours = s.Arg(std::to_string(days * 24));
  const std::string now = s.Arg(instantText(clock_.Now()));
  // The session reads texts as Asia/Shanghai time: a host time is taken back to its wall-clock
  // reading and placed in the host's zone (by name, so that its daylight saving time counts).
  const std::string zone = hostZone.Name.empty()
                               ? "make_interval(secs => " + s.Arg(std::to_string(hostZone.OffsetSeconds)) + "::int)"
                               : s.Arg(hostZone.Name) + "::text";
  auto secondsTo = [&zone](const char* column) {
    return std::string("EXTRACT(EPOCH FROM (to_timestamp(NULLIF(") + column +
           ", ''), 'YYYY-MM-DD HH24:MI:SS')::timestamp AT TIME ZONE " + zone + ") - " + kTs + ")::float8";
  };
  auto stats = [](const char* v) {
    return std::string("count(") + v + "), round(percentile_cont(0.5) WITHIN GROUP (ORDER BY " + v +
           "))::bigint, round(percentile_cont(0.9) WITHIN GROUP (ORDER BY " + v + "))::bigint";
  };
  // A level stored as NULL counts with the empty one.
  s.text = "SELECT GROUPING(level) = 1, COALESCE(level, ''), " + stats("c") + ", " + stats("d") +
           " FROM (SELECT COALESCE(alert_level, '') AS level, " + secondsTo("confirm_time") + " AS c, " +
           secondsTo("complete_time") + " AS d FROM alerts WHERE ip = ANY(" + list + "::text[]) AND alert_time <> '' AND " +
           kTs + " >= " + now + "::timestamptz - make_interval(hours => " + hours + "::int)) t GROUP BY GROUPING SETS ((), (level))";
  auto opt = [](const pqxx::field& f) { return f.is_null() ? std::optional<int64_t>() : std::optional(Int(f)); };
  std::vector<HandleTimeRow> out;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& row : s.Run(tx)) {
      out.push_back(HandleTimeRow{row[0].as<bool>(), Text(row[1]),
                                  DurationStats{Int(row[2]), opt(row[3]), opt(row[4])},
                                  DurationStats{Int(row[5]), opt(row[6]), opt(row[7])}});
    }
  });
  if (err) return err;
  return out;
}

Result<std::vector<model::Alert>> DashboardRepository::QueryFiringCount(int64_t limit,
                                                                        const std::vector<std::string>& ips) const {
  Stmt s;
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE alert_end_time = ''";
  auto firing = runAlerts(db_, s);
  if (!firing) return firing.error();
  return keep(*firing, limit, ips, [](const model::Alert&) { return true; });
}

Result<std::vector<model::Alert>> DashboardRepository::QueryWaitProcessCount(int64_t limit,
                                                                             const std::vector<std::string>& ips) const {
  Stmt s;
  std::string confirmed = s.Arg(model::kStateConfirmed), toConfirm = s.Arg(model::kStateToConfirm);
  std::string list = s.Arg(dbmanager::TextArray(ips));
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE alert_end_time <> '' AND handle_state IN (" +
           confirmed + ", " + toConfirm + ") AND ip = ANY(" + list + "::text[]) ORDER BY id desc";
  s.text += limitClause(s, limit);
  return runAlerts(db_, s);
}

Result<std::vector<model::Alert>> DashboardRepository::QueryCompletedCount(int64_t limit,
                                                                           const std::vector<std::string>& ips) const {
  Stmt s;
  std::string state = s.Arg(model::kStateCompleted), list = s.Arg(dbmanager::TextArray(ips));
  s.text = std::string("SELECT ") + kAlertColumns + " FROM alerts WHERE handle_state = " + state + " AND ip = ANY(" +
           list + "::text[]) ORDER BY id desc";
  s.text += limitClause(s, limit);
  return runAlerts(db_, s);
}

}  // namespace vorn::dashboard
