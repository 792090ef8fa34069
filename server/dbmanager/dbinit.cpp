#include "server/dbmanager/dbinit.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "server/config/config.hpp"
#include "server/dbmanager/pg_internal.hpp"
#include "server/logger/logger.hpp"

namespace vorn::dbmanager {
namespace {


struct TableDef {
  const char* name;
  const char* create;
  const char* index;  // created right after the table, or null
};

// In the order the tables are handled: targets before rules, so no foreign key exists.
const TableDef kTables[] = {
    {"monitor_host_lists",
     R"(CREATE TABLE "monitor_host_lists" ("id" bigserial,"host_id" bigint,"ip" text,"monitor_version" text,)"
     R"("monitor_regist_time" text,PRIMARY KEY ("id")))",
     nullptr},
    {"rule_targets",
     R"(CREATE TABLE "rule_targets" ("id" bigserial,"rule_id" bigint,"ip" text,"host_id" bigint,PRIMARY KEY ("id")))",
     nullptr},
    {"rules",
     R"(CREATE TABLE "rules" ("id" bigserial,"alert_name" text,"custom_desc" text,"monitor_metrics" text,)"
     R"("alarm_threshold" text,"forsearch" text,"severity" text,"alert_label" text,"batches" text,"user_id" bigint,)"
     R"("user_name" text,"department_id" bigint,"department_name" text,PRIMARY KEY ("id")))",
     R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_alert" ON "rules" ("alert_name","custom_desc","monitor_metrics",)"
     R"("alarm_threshold","forsearch","severity"))"},
    {"alerts",
     R"(CREATE TABLE "alerts" ("id" bigserial,"alert_name" text,"group_id" text,"ip" text,"user_name" text,)"
     R"("department_name" text,"alert_level" text,"summary" text,"metric" text,"description" text,)"
     R"("alert_time" text,"alert_end_time" text,"confirm_time" text,"complete_time" text,"handle_state" text,)"
     R"(PRIMARY KEY ("id")))",
     R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_alerts" ON "alerts" ("alert_name","group_id","ip","alert_end_time"))"},
};

Result<bool> hasTable(PgPool& pool, const std::string& table) {
  bool exists = false;
  auto err = WithConn(pool, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
        "AND table_name = $1 AND table_type = 'BASE TABLE'",
        table);
    exists = r[0][0].as<long long>() > 0;
  });
  if (err) return err;
  return exists;
}

Result<bool> hasColumn(PgPool& pool, const std::string& table, const std::string& column) {
  bool exists = false;
  auto err = WithConn(pool, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params(
        "SELECT count(*) FROM INFORMATION_SCHEMA.columns WHERE table_schema = CURRENT_SCHEMA() "
        "AND table_name = $1 AND column_name = $2",
        table, column);
    exists = r[0][0].as<long long>() > 0;
  });
  if (err) return err;
  return exists;
}

vorn::Error exec(PgPool& pool, const std::vector<std::string>& statements) {
  return WithConn(pool, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    // Schema statements may take long on a large table: the per-statement limit of the pool's
    // connections does not apply to them.
    tx.exec("SET LOCAL statement_timeout = 0");
    for (const auto& s : statements) tx.exec(s);
    tx.commit();
  });
}

// The kept alert counts: a row per change of an alert's (address, ended, handling state), +1 for
// the state it entered and -1 for the one it left, written by triggers of the alerts table in
// the writer's own transaction. Only inserts, so writers never wait for each other on a count;
// the rows of an address are summed into one per state from time to time. Rows without an
// address are never counted (every list names its addresses), so they are not kept.
constexpr const char* kCountTriggers[] = {"alert_counts_change", "alert_counts_update", "alert_counts_truncate"};
constexpr const char* kAlertCountsSetup[] = {
    "CREATE TABLE IF NOT EXISTS alert_counts (ip text NOT NULL, ended boolean, handle_state text, "
    "n bigint NOT NULL, summed boolean NOT NULL DEFAULT false)",
    "CREATE INDEX IF NOT EXISTS alert_counts_ip ON alert_counts (ip)",
    "CREATE INDEX IF NOT EXISTS alert_counts_unsummed ON alert_counts (ip) WHERE NOT summed",
    R"(CREATE OR REPLACE FUNCTION alert_counts_track() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' AND OLD.ip IS NOT NULL THEN
    INSERT INTO alert_counts (ip, ended, handle_state, n) VALUES (OLD.ip, OLD.alert_end_time <> '', OLD.handle_state, -1);
  END IF;
  IF TG_OP <> 'DELETE' AND NEW.ip IS NOT NULL THEN
    INSERT INTO alert_counts (ip, ended, handle_state, n) VALUES (NEW.ip, NEW.alert_end_time <> '', NEW.handle_state, 1);
  END IF;
  RETURN NULL;
END $$)",
    R"(CREATE OR REPLACE FUNCTION alert_counts_clear() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM alert_counts;
  RETURN NULL;
END $$)",
    "DROP TRIGGER IF EXISTS alert_counts_change ON alerts",
    "DROP TRIGGER IF EXISTS alert_counts_update ON alerts",
    "DROP TRIGGER IF EXISTS alert_counts_truncate ON alerts",
    "CREATE TRIGGER alert_counts_change AFTER INSERT OR DELETE ON alerts FOR EACH ROW "
    "EXECUTE FUNCTION alert_counts_track()",
    "CREATE TRIGGER alert_counts_update AFTER UPDATE OF ip, alert_end_time, handle_state ON alerts FOR EACH ROW "
    "WHEN (OLD.ip IS DISTINCT FROM NEW.ip OR (OLD.alert_end_time <> '') IS DISTINCT FROM (NEW.alert_end_time <> '') "
    "OR OLD.handle_state IS DISTINCT FROM NEW.handle_state) EXECUTE FUNCTION alert_counts_track()",
    "CREATE TRIGGER alert_counts_truncate AFTER TRUNCATE ON alerts FOR EACH STATEMENT "
    "EXECUTE FUNCTION alert_counts_clear()",
    "DELETE FROM alert_counts",
    "INSERT INTO alert_counts (ip, ended, handle_state, n, summed) "
    "SELECT ip, alert_end_time <> '', handle_state, count(*), true FROM alerts WHERE ip IS NOT NULL GROUP BY 1, 2, 3",
};

// Sets the kept counts up unless their triggers are all there already. The alerts table is
// locked against writers meanwhile, so that no change is missed or counted twice; a second
// instance starting at the same moment waits and then finds them ready. The wait for writers
// is bounded: a start that cannot get the lock counts the plain way.
vorn::Error keepAlertCounts(PgPool& pool) {
  return WithConn(pool, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    tx.exec("SET LOCAL statement_timeout = 0");
    tx.exec("SET LOCAL lock_timeout = '10s'");
    tx.exec("SET LOCAL client_min_messages = warning");
    tx.exec("LOCK TABLE alerts IN SHARE ROW EXCLUSIVE MODE");
    std::string names;
    for (const char* t : kCountTriggers) names += std::string(names.empty() ? "" : ",") + t;
    auto r = tx.exec_params(
        "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'alerts'::regclass AND tgenabled <> 'D' "
        "AND tgname = ANY(string_to_array($1, ','))",
        names);
    if (r[0][0].as<long long>() == static_cast<long long>(std::size(kCountTriggers))) return tx.commit();
    for (const char* s : kAlertCountsSetup) tx.exec(s);
    tx.commit();
  });
}

}  // namespace

vorn::Error DBInit(const config::DBServer& conf, const PgPoolOptions& opts) {
  auto pool = PgPool::Open(ConnString(conf, opts.ConnectTimeout, opts.StatementTimeout), opts);
  if (!pool) return pool.error();
  SetPgSql(*pool);

  logger::Info("开始数据库表结构和索引检查...");
  if (auto err = migrateTables()) return err;
  // The Alertmanager silence of a confirmed occurrence, after the table's other columns; old
  // rows keep null. Without it silences cannot be kept, and nothing else changes.
  auto hasSilence = hasColumn(**pool, "alerts", "silence_id");
  vorn::Error silenceErr = hasSilence ? vorn::Error() : hasSilence.error();
  if (hasSilence && !*hasSilence) silenceErr = exec(**pool, {"ALTER TABLE alerts ADD COLUMN silence_id text"});
  // Another instance starting at the same moment may have added it first.
  if (silenceErr) {
    if (auto again = hasColumn(**pool, "alerts", "silence_id"); again && *again) silenceErr = {};
  }
  if (silenceErr) logger::Error("添加Alert表列silence_id失败: %s", silenceErr.text().c_str());
  logger::Info("开始创建数据库索引...");
  if (auto err = createUniqueIndexes()) {
    logger::Error("创建索引失败: %s", err.text().c_str());
    return err;
  }
  // The alert list of a caller is counted and paged by address: without this index every
  // request reads the whole table. The two state columns ride along so that the counts by alert
  // state need no table access. A failure costs speed only and does not stop the start.
  if (exec(**pool, {"CREATE INDEX IF NOT EXISTS idx_alerts_ip_id ON alerts (ip, id) "
                     "INCLUDE (alert_end_time, handle_state)"})) {
    // A table of an older layout may lack the state columns: the index without them.
    if (auto err = exec(**pool, {"CREATE INDEX IF NOT EXISTS idx_alerts_ip_id ON alerts (ip, id)"})) {
      logger::Error("创建Alert表索引idx_alerts_ip_id失败: %s", err.text().c_str());
    }
  }
  if (opts.AlertCounts) {
    if (auto err = keepAlertCounts(**pool)) {
      logger::Error("设置告警计数失败: %s", err.text().c_str());
    } else {
      (*pool)->SetAlertCountsKept();
    }
  }
  logger::Info("数据库初始化成功");
  return {};
}

vorn::Error migrateTables() {
  auto pool = PgSql();
  if (!pool) return vorn::Error("database not initialized");
  const char* env = std::getenv("DB_FORCE_RECREATE");
  const bool force = env && std::string(env) == "true";
  for (const auto& t : kTables) {
    auto exists = hasTable(*pool, t.name);
    if (!exists) return exists.error();
    bool present = *exists;
    if (force && present) {
      logger::Warn("DB_FORCE_RECREATE=true，正在删除表 %s 并重建...", t.name);
      if (auto err = exec(*pool, {std::string("DROP TABLE IF EXISTS \"") + t.name + "\" CASCADE"})) {
        logger::Error("删除表 %s 失败: %s", t.name, err.text().c_str());
        return vorn::Error(std::string("删除表 ") + t.name + " 失败: " + err.text());
      }
      present = false;
    }
    if (present) {
      logger::Debug("表 %s 已存在，跳过迁移（如需重建表，请设置环境变量 DB_FORCE_RECREATE=true）", t.name);
      auto hasId = hasColumn(*pool, t.name, "id");
      if (!hasId) return hasId.error();
      if (!*hasId) logger::Warn("表 %s 已存在但缺少 id 列，请手动检查表结构", t.name);
      continue;
    }
    logger::Info("表 %s 不存在，开始自动创建...", t.name);
    std::vector<std::string> statements{t.create};
    if (t.index) statements.emplace_back(t.index);
    if (auto err = exec(*pool, statements)) {
      logger::Error("表 %s 自动迁移失败: %s", t.name, err.text().c_str());
      return vorn::Error(std::string("表 ") + t.name + " 迁移失败: " + err.text());
    }
    auto after = hasTable(*pool, t.name);
    if (!after || !*after) {
      logger::Error("表 %s 迁移后仍然不存在，请检查数据库权限", t.name);
      return vorn::Error(std::string("表 ") + t.name + " 迁移失败，表不存在");
    }
    logger::Info("表 %s 创建成功", t.name);
  }
  return {};
}

vorn::Error createUniqueIndexes() {
  auto pool = PgSql();
  if (!pool) return vorn::Error("database not initialized");
  struct IndexDef {
    const char* table;
    const char* index;
    const char* statement;
    const char* checkFail;
    const char* createFail;
    const char* success;
  };
  static const IndexDef defs[] = {
      {"rules", "idx_alert",
       "CREATE UNIQUE INDEX idx_alert ON rules(alert_name, custom_desc, monitor_metrics, alarm_threshold, forsearch, "
       "severity)",
       "检查Rule表索引失败: ", "创建Rule表索引idx_alert失败: ", "成功创建Rule表索引idx_alert"},
      {"alerts", "idx_alerts", "CREATE UNIQUE INDEX idx_alerts ON alerts(alert_name, group_id, ip, alert_end_time)",
       "检查Alert表索引失败: ", "创建Alert表索引idx_alerts失败: ", "成功创建Alert表索引idx_alerts"},
      {"rule_targets", "idx_rule_ip", "CREATE UNIQUE INDEX idx_rule_ip ON rule_targets(rule_id, ip, host_id)",
       "检查RuleTarget表索引失败: ", "创建RuleTarget表索引idx_rule_ip失败: ", "成功创建RuleTarget表索引idx_rule_ip"},
  };
  for (const auto& d : defs) {
    auto exists = hasTable(*pool, d.table);
    if (!exists) return vorn::Error(d.checkFail + exists.error().text());
    if (!*exists) continue;
    long long count = 0;
    auto err = WithConn(*pool, [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      // The table name is one of the three fixed names above.
      auto r = tx.exec_params(std::string("SELECT count(*) FROM pg_indexes WHERE tablename = '") + d.table +
                                  "' AND indexname = $1",
                              std::string(d.index));
      count = r[0][0].as<long long>();
    });
    if (err) return vorn::Error(d.checkFail + err.text());
    if (count > 0) continue;
    if (auto cerr = exec(*pool, {d.statement})) return vorn::Error(d.createFail + cerr.text());
    logger::Info("%s", d.success);
  }
  return {};
}

}  // namespace vorn::dbmanager
