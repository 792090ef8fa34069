/*
 * Runs the database start-up, DBInit, against a real PostgreSQL server and judges it by the
 * returned error (false means success), the captured log lines, and the catalog and rows read back
 * through AdminSQL. The tests that need a database first take one under a name of their own from
 * FreshDB. A successful DBInit also installs the pool that PgSql() hands out, so within a test the
 * order of starts decides which database later calls reach. The pool tests rely on this to check
 * timeouts, replacement and the lifetime of an old pool.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "server/global/services.hpp"
#include "server/dbmanager/dbinit.hpp"
#include "server/dbmanager/pg_internal.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "stack.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

// Returns whole lines, so a size counts log lines and not occurrences. Two needles look alike but
// differ: "创建成功" matches the table messages and "成功创建" the index messages.
std::vector<std::string> lines(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// Sorted and newline-separated, so the result compares with one literal. The idx_ prefix keeps out
// the indexes PostgreSQL names itself for primary keys, such as rules_pkey.
std::string indexes(const std::string& db) {
  return AdminSQL("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx_%' "
                  "ORDER BY indexname",
                  db)
      .Stdout;
}

}  // namespace

TEST(DBInitTest, EmptyDatabaseThenSecondStart) {
  LogCapture log("dbinit");
  auto db = FreshDB("vorn_ct_init");
  ASSERT_FALSE(dbmanager::DBInit(db));
  std::string text = log.Text();
  auto created = lines(text, "创建成功");
  // Has to be fatal: the loop below indexes four entries of created.
  ASSERT_EQ(created.size(), 4u) << text;
  const char* order[] = {"monitor_host_lists", "rule_targets", "rules", "alerts"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(created[i].find(std::string("表 ") + order[i] + " 创建成功"), std::string::npos);
  // On an empty database one index is announced in this wording, idx_rule_ip, although the catalog
  // query below finds all four names.
  EXPECT_EQ(lines(text, "成功创建").size(), 1u) << text;
  EXPECT_EQ(lines(text, "成功创建RuleTarget表索引idx_rule_ip").size(), 1u);
  EXPECT_EQ(indexes(db.DataBase), "idx_alert\nidx_alerts\nidx_alerts_ip_id\nidx_rule_ip");
  EXPECT_NE(text.find("数据库初始化成功"), std::string::npos);
  EXPECT_EQ(text.find(db.Password), std::string::npos) << "the password never reaches the log";
  // Columns in the stated order and types.
  auto cols = AdminSQL("SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) "
                       "FROM information_schema.columns WHERE table_name = 'rule_targets'",
                       db.DataBase);
  EXPECT_EQ(cols.Stdout, "id:bigint,rule_id:bigint,ip:text,host_id:bigint");
  // The silence link comes after the alert table's own columns.
  auto alertCols = AdminSQL("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) "
                            "FROM information_schema.columns WHERE table_name = 'alerts'",
                            db.DataBase);
  EXPECT_EQ(alertCols.Stdout,
            "id,alert_name,group_id,ip,user_name,department_name,alert_level,summary,metric,description,alert_time,"
            "alert_end_time,confirm_time,complete_time,handle_state,silence_id");
  auto fk = AdminSQL("SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'FOREIGN KEY'",
                     db.DataBase);
  // The tables refer to each other by plain values such as rule_id; the schema declares no foreign
  // key.
  EXPECT_EQ(fk.Stdout, "0");

  // A marker row: had the second start rebuilt the table, the final count would be 0 instead of 1.
  AdminSQL("INSERT INTO rules (alert_name) VALUES ('kept')", db.DataBase);
  // Drops the first start's messages, so the checks below see the second start alone.
  log.Clear();
  ASSERT_FALSE(dbmanager::DBInit(db));
  text = log.Text();
  EXPECT_TRUE(lines(text, "创建成功").empty()) << text;
  EXPECT_TRUE(lines(text, "成功创建").empty()) << text;
  EXPECT_EQ(lines(text, "已存在，跳过迁移（如需重建表，请设置环境变量 DB_FORCE_RECREATE=true）").size(), 4u) << text;
  EXPECT_EQ(AdminSQL("SELECT count(*) FROM rules", db.DataBase).Stdout, "1");
}

// The values that must not count are tried first, while the marker row exists; the exact
// lower-case "true" comes last because it destroys that row.
TEST(DBInitTest, ForceRecreateOnlyForExactlyTrue) {
  LogCapture log("dbforce");
  auto db = FreshDB("vorn_ct_force");
  ASSERT_FALSE(dbmanager::DBInit(db));
  AdminSQL("INSERT INTO alerts (alert_name) VALUES ('x')", db.DataBase);
  for (const char* v : {"TRUE", "1", "yes"}) {
    ::setenv("DB_FORCE_RECREATE", v, 1);
    ASSERT_FALSE(dbmanager::DBInit(db));
    EXPECT_EQ(AdminSQL("SELECT count(*) FROM alerts", db.DataBase).Stdout, "1") << v;
  }
  ::setenv("DB_FORCE_RECREATE", "true", 1);
  // Four starts have logged by now, the first one and one for each rejected value; the counts
  // below are for the forced start.
  log.Clear();
  ASSERT_FALSE(dbmanager::DBInit(db));
  ::unsetenv("DB_FORCE_RECREATE");
  // The table is there but empty, which shows it was dropped and created again rather than kept.
  EXPECT_EQ(AdminSQL("SELECT count(*) FROM alerts", db.DataBase).Stdout, "0");
  std::string text = log.Text();
  EXPECT_EQ(lines(text, "DB_FORCE_RECREATE=true，正在删除表").size(), 4u) << text;
  EXPECT_EQ(lines(text, "创建成功").size(), 4u);
  EXPECT_EQ(indexes(db.DataBase), "idx_alert\nidx_alerts\nidx_alerts_ip_id\nidx_rule_ip");
}

// Starts over hand-made tables: monitor_host_lists has host_id but no id, alerts lacks silence_id,
// and there are no idx_ indexes. The start must succeed, warn about the first and repair the other
// two.
TEST(DBInitTest, ExistingTablesWithoutIdOrIndexes) {
  LogCapture log("dblegacy");
  auto db = FreshDB("vorn_ct_legacy");
  AdminSQL("CREATE TABLE monitor_host_lists (host_id bigint, ip text, monitor_version text, monitor_regist_time text);"
           "CREATE TABLE rules (id bigserial primary key, alert_name text, custom_desc text, monitor_metrics text,"
           " alarm_threshold text, forsearch text, severity text);"
           "CREATE TABLE alerts (id bigserial primary key, alert_name text, group_id text, ip text, alert_end_time text);"
           "CREATE TABLE rule_targets (id bigserial primary key, rule_id bigint, ip text, host_id bigint);",
           db.DataBase);
  ASSERT_FALSE(dbmanager::DBInit(db));
  std::string text = log.Text();
  auto warn = lines(text, "已存在但缺少 id 列，请手动检查表结构");
  ASSERT_EQ(warn.size(), 1u) << text;
  EXPECT_NE(warn[0].find("level=warning"), std::string::npos);
  EXPECT_NE(warn[0].find("monitor_host_lists"), std::string::npos);
  EXPECT_EQ(lines(text, "成功创建").size(), 3u) << "all three indexes added to tables that predate them";
  EXPECT_EQ(AdminSQL("SELECT data_type FROM information_schema.columns WHERE table_name = 'alerts' "
                     "AND column_name = 'silence_id'",
                     db.DataBase)
                .Stdout,
            "text")
      << "an older table gains the silence link in place";
  // The column is added without a log line that names it.
  EXPECT_EQ(lines(text, "silence_id").size(), 0u) << text;
  EXPECT_EQ(indexes(db.DataBase), "idx_alert\nidx_alerts\nidx_alerts_ip_id\nidx_rule_ip");
}

// Two identical target rows make the unique index impossible to build, and that must fail the
// whole start rather than be logged and passed over.
TEST(DBInitTest, IndexThatRowsViolateFailsTheStart) {
  LogCapture log("dbdup");
  auto db = FreshDB("vorn_ct_dupidx");
  AdminSQL("CREATE TABLE rule_targets (id bigserial primary key, rule_id bigint, ip text, host_id bigint);"
           "INSERT INTO rule_targets (rule_id, ip, host_id) VALUES (1, 'a', 1), (1, 'a', 1);",
           db.DataBase);
  auto err = dbmanager::DBInit(db);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the beginning, so this is a prefix test; the server's
  // own message follows and is left open.
  EXPECT_EQ(err.text().rfind("创建RuleTarget表索引idx_rule_ip失败: ", 0), 0u) << err.text();
  EXPECT_NE(log.Text().find("创建索引失败: "), std::string::npos);
}

TEST(DBInitTest, BadCredentialsFailWithoutTouchingTheCurrentPool) {
  auto db = FreshDB("vorn_ct_cred");
  ASSERT_FALSE(dbmanager::DBInit(db));
  // Keeps a pointer to the installed pool, so the comparison at the end is one of identity: the
  // failed start must leave the same object in place.
  auto before = dbmanager::PgSql();
  auto wrong = db;
  wrong.Password = "not the password";
  auto err = dbmanager::DBInit(wrong);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("password authentication failed"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("not the password"), std::string::npos);
  EXPECT_EQ(dbmanager::PgSql(), before);
}

TEST(DBInitTest, ConnectionStringQuotesEveryValue) {
  // The user holds a space and a quote, and the password a backslash as well. Inside libpq's
  // single quotes both characters take a backslash: p\w 'd becomes p\\w \'d.
  config::DBServer s{"h", "5432", "u s'er", "p\\w 'd", "db"};
  auto text = dbmanager::ConnString(s, std::chrono::seconds(5), std::chrono::milliseconds(1500));
  EXPECT_NE(text.find("user='u s\\'er'"), std::string::npos) << text;
  EXPECT_NE(text.find("password='p\\\\w \\'d'"), std::string::npos) << text;
  EXPECT_NE(text.find("TimeZone=Asia/Shanghai"), std::string::npos);
  EXPECT_NE(text.find("sslmode=disable"), std::string::npos);
  // The quote after 1500 closes the options value, so the timeout has to be its last setting,
  // given in milliseconds.
  EXPECT_NE(text.find("-c statement_timeout=1500'"), std::string::npos) << text;
}

// A statement past the pool's limit is ended by the server; the schema statements of the start
// are not held to it.
TEST(DBInitTest, StatementsEndAtTheStatementTimeout) {
  auto db = FreshDB("vorn_ct_stmt");
  dbmanager::PgPoolOptions opts;
  // The limit lies between the two sleeps below: 3 s is far over 300 ms and 0.05 s well under it.
  opts.StatementTimeout = std::chrono::milliseconds(300);
  auto err = dbmanager::DBInit(db, opts);
  ASSERT_FALSE(err) << err.text();
  auto slow = dbmanager::WithConn(*dbmanager::PgSql(), [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec("SELECT pg_sleep(3)");
  });
  ASSERT_TRUE(slow);
  EXPECT_NE(slow.text().find("statement timeout"), std::string::npos) << slow.text();
  // Runs after the cancelled statement, so it also shows that the pool still serves connections.
  auto quick = dbmanager::WithConn(*dbmanager::PgSql(), [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec("SELECT pg_sleep(0.05)");
  });
  EXPECT_FALSE(quick) << quick.text();
}

TEST(DBInitTest, ReplacedPoolLivesUntilItsLastLeaseReturns) {
  auto db = FreshDB("vorn_ct_swap");
  ASSERT_FALSE(dbmanager::DBInit(db));
  // A weak pointer watches the pool without keeping it alive, so expired() tells when its last
  // owner let go.
  std::weak_ptr<dbmanager::PgPool> old = dbmanager::PgSql();
  // The pointer from lock() is a temporary gone at the end of this statement; after the second
  // start the lease is what holds the old pool.
  auto lease = old.lock()->Acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_FALSE(dbmanager::DBInit(db));
  EXPECT_NE(dbmanager::PgSql(), old.lock());
  EXPECT_FALSE(old.expired()) << "a request still using the old pool keeps it";
  { auto done = std::move(*lease); }
  // The lease was moved into a local of the inner block and ended at its closing brace, which
  // leaves the old pool without an owner.
  EXPECT_TRUE(old.expired()) << "released once its last lease is back";
}

TEST(DBInitTest, RepositoryObjectsFollowANewPool) {
  auto first = FreshDB("vorn_ct_follow_a");
  auto second = FreshDB("vorn_ct_follow_b");
  // Built before either start of this test and never rebuilt, so it can pass only by looking up
  // the current pool when it queries.
  rules::RuleRepository ruleRepo(global::Shared().pgsql);
  ASSERT_FALSE(dbmanager::DBInit(first));
  AdminSQL("INSERT INTO rules (alert_name) VALUES ('in-a')", first.DataBase);
  ASSERT_EQ(ruleRepo.QueryRules()->size(), 1u);
  ASSERT_FALSE(dbmanager::DBInit(second));
  // The second database has no rules; a repository still bound to the first pool would return the
  // row 'in-a'.
  EXPECT_TRUE(ruleRepo.QueryRules()->empty()) << "a reload reaches the repository objects";
}
