/*
 * Reads and writes the monitor_host_lists table, which holds the hosts with a registered agent.
 * Each method runs its statements inside WithConn, fills results through captured variables and
 * returns a database failure as an error value. Single reads go without a transaction block, while
 * writes use one and take effect only at commit. The write methods take the host id as text, as
 * the gateway reports it, and parse it before touching the database.
 */
#include "server/features/hosts/host_repository.hpp"

#include "server/dao/sql_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::hosts {
using namespace dao::sql;
using dbmanager::WithConn;

namespace {

constexpr const char* kHostColumns = "id, host_id, ip, monitor_version, monitor_regist_time";

// Reads columns by position: every statement selects kHostColumns.
model::MonitorHostLists HostRow(const pqxx::row& r) {
  // The order must follow kHostColumns: swapping two text columns in only one of the two places
  // would compile and fill the wrong fields.
  return model::MonitorHostLists{Int(r[0]), Int(r[1]), Text(r[2]), Text(r[3]), Text(r[4])};
}

}  // namespace

Result<std::vector<model::MonitorHostLists>> HostRepository::MonitorHostAll() const {
  // Without a database the list fails with its own message, before a connection is asked for.
  if (!db_.load()) {
    logger::Error("MonitorHostAll: database not initialized (global.PgSql is nil)");
    return vorn::Error("database not initialized");
  }
  std::vector<model::MonitorHostLists> rows;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    // A nontransaction runs the statement without BEGIN and COMMIT, which is enough for a single
    // read.
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec(std::string("SELECT ") + kHostColumns + " FROM monitor_host_lists ORDER BY id desc"))
      rows.push_back(HostRow(row));
  });
  if (err) {
    logger::Error("MonitorHostAll: database query failed: %s", err.text().c_str());
    return err;
  }
  logger::Debug("MonitorHostAll: successfully queried %zu hosts from database", rows.size());
  return rows;
}

// Gives one entry per matching record, not per id asked for. With ids 5, 5 and 9 and one record
// for host 5 the result is a single 5. The order is not fixed, so callers must not match it
// against the input.
Result<std::vector<int64_t>> HostRepository::MonitoredHostIds(const std::vector<int64_t>& hostIds) const {
  std::vector<int64_t> found;
  if (hostIds.empty()) return found;
  // Builds an array literal such as {5,9}. All ids travel as one parameter, so the statement text
  // stays the same for any number of them.
  std::string ids = "{";
  for (size_t i = 0; i < hostIds.size(); ++i) ids += (i ? "," : "") + std::to_string(hostIds[i]);
  ids += "}";
  // Prepared: every caller's look-up has the same plan. The table has no index on host ids, so
  // the ids are a hashed set the table's rows are looked up in, not a list each row is compared
  // with (at 1,000 records and 100 ids, half the statement's time).
  static const std::string kSQL =
      "SELECT host_id FROM monitor_host_lists WHERE host_id IN (SELECT unnest($1::bigint[]))";
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    // A prepared statement exists only on the connection that prepared it, so this has to come
    // before the call on whichever connection is handed out.
    dbmanager::PrepareOnce(c, "monitored_host_ids", kSQL);
    pqxx::nontransaction tx(c);
    auto r = tx.exec_prepared("monitored_host_ids", ids);
    found.reserve(r.size());
    for (const auto& row : r) found.push_back(Int(row[0]));
  });
  if (err) return err;
  return found;
}

// A failed query comes back as an error, not as false; callers have to tell "no record" from
// "unknown".
Result<bool> HostRepository::IsExistHostId(int64_t hostId) const {
  bool found = false;
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    found = !tx.exec_params("SELECT id FROM monitor_host_lists WHERE host_id = $1", static_cast<long long>(hostId))
                 .empty();
  });
  if (err) return err;
  return found;
}

// Refuses a host that already has a record, so a repeated install result does not add a second
// row. An id that is not a number fails before any query.
vorn::Error HostRepository::AgentRegister(const std::string& version, const model::MonitorOptResponse& resp) const {
  auto id = utils::ParseInt(resp.HostId);
  if (!id) return id.error();
  auto exists = IsExistHostId(*id);
  if (!exists) return exists.error();
  if (*exists) return vorn::Error("该机器已经注册监控agent");
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    tx.exec_params(
        "INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        static_cast<long long>(*id), resp.IP, version, utils::LocalTimeText(clock_.Now()));
    // If an exception leaves the block before this commit, the transaction is rolled back and no
    // row stays.
    tx.commit();
  });
  if (err) {
    logger::Error("%s监控注册成功,添加到数据库失败:%s", resp.IP.c_str(), err.text().c_str());
    return err;
  }
  logger::Info("%s监控注册成功,已保存到数据库", resp.IP.c_str());
  return {};
}

// Sets only what the result supplies. For host "12" with version "1.5" and no address, it writes
// host_id, monitor_version and the time, and leaves ip as it was.
vorn::Error HostRepository::AgentUpdate(const std::string& hostId, const std::string& version,
                                        const model::MonitorOptResponse& resp) const {
  auto id = utils::ParseInt(hostId);
  if (!id) return id.error();
  Stmt s;
  std::string set;
  // Values are passed as text, so a column of another type needs the cast.
  auto add = [&](const char* column, const std::string& value, const char* cast = "") {
    set += (set.empty() ? "" : ", ") + std::string(column) + " = " + s.Arg(value) + cast;
  };
  // Writes the same id the WHERE clause looks for, so the record stays with its host.
  if (*id != 0) add("host_id", std::to_string(*id), "::bigint");
  if (!resp.IP.empty()) add("ip", resp.IP);
  if (!version.empty()) add("monitor_version", version);
  // Added without a condition, so the SET list is never empty and the statement stays valid. It
  // also means an upgrade replaces the registration time.
  add("monitor_regist_time", utils::LocalTimeText(clock_.Now()));
  s.text = "UPDATE monitor_host_lists SET " + set + " WHERE host_id = " + s.Arg(std::to_string(*id)) + "::bigint";
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    s.Run(tx);
    tx.commit();
  });
  if (err) {
    logger::Error("%s监控升级成功,更新数据库失败:%s", resp.IP.c_str(), err.text().c_str());
    return err;
  }
  logger::Info("%s监控升级成功,已保存到数据库", resp.IP.c_str());
  return {};
}

// Deleting a host without a record is not an error, so a repeated removal also succeeds. The
// response is used only for the address in the log lines, which is blank when ForgetHosts calls
// this.
vorn::Error HostRepository::AgentRemove(const std::string& hostId, const model::MonitorOptResponse& resp) const {
  auto id = utils::ParseInt(hostId);
  if (!id) return id.error();
  auto err = WithConn(db_, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    tx.exec_params("DELETE FROM monitor_host_lists WHERE host_id = $1", static_cast<long long>(*id));
    tx.commit();
  });
  if (err) {
    logger::Error("%s监控卸载成功,从数据库中移除失败:%s", resp.IP.c_str(), err.text().c_str());
    return err;
  }
  logger::Info("%s监控卸载成功,已从数据库中删除", resp.IP.c_str());
  return {};
}

}  // namespace vorn::hosts
