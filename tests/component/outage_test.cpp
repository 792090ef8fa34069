// The real servers go away under a running client and come back.
#include <gtest/gtest.h>

#include <chrono>

#include "repo_fixture.hpp"
#include "server/dbmanager/redis.hpp"
#include "server/global/services.hpp"

#include <boost/json.hpp>

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// ASSERT_EQ leaves only this helper, which has to return void for it. A failed script marks the
// test as failed, but the calling test carries on with its next line.
void stack(const std::string& what) {
  auto r = utils::RunCommand("bash '" + Env("VORN_STACK_SH") + "' " + what + " '" + Env("VORN_STACK_DIR") + "'");
  ASSERT_EQ(r.ExitCode, 0) << what << ": " << r.Stderr;
}

class OutageTest : public RepoTest {};

}  // namespace

TEST_F(OutageTest, DatabaseStoppedAndRestarted) {
  ASSERT_TRUE(hostRepo.MonitorHostAll().ok());
  stack("pg-stop");
  auto start = std::chrono::steady_clock::now();
  auto down = hostRepo.MonitorHostAll();
  EXPECT_FALSE(down.ok()) << "a clear error while the database is down";
  model::Alert a;
  a.AlertName = "x";
  // Insert returns an error that converts to true on failure, so true means the insert failed. The
  // same object is inserted again after the restart.
  EXPECT_TRUE(RepoTest::occurrences.Insert(a));
  // The clock started once the stop had finished, so the 20 seconds cover both failing calls
  // together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "no hang";
  stack("pg-start");
  // The pool replaces the broken connections: the next calls work without a new pool.
  auto pool = dbmanager::PgSql();
  auto up = hostRepo.MonitorHostAll();
  EXPECT_TRUE(up.ok()) << up.error().text();
  EXPECT_FALSE(RepoTest::occurrences.Insert(a));
  EXPECT_EQ(dbmanager::PgSql(), pool);
}

TEST(RedisOutageTest, RedisStoppedAndRestarted) {
  config::RedisServer c;
  c.Mode = "standalone";
  c.Host = Env("VORN_REDIS_HOST") + ":" + Env("VORN_REDIS_PORT");
  c.Password = Env("VORN_REDIS_PASSWORD");
  c.DialTimeout = 5s;
  ASSERT_FALSE(dbmanager::RedisInit(c));
  const dbmanager::RedisStore redis{global::Shared().redis, global::Shared().redisLockValue};
  ASSERT_FALSE(redis.SetEX("k", "v", 60s));
  stack("redis-stop");
  EXPECT_TRUE(redis.SetEX("k", "v", 60s));
  // An unreachable server reads as a missing key, so false from IsExistKey does not prove that the
  // key is gone.
  EXPECT_FALSE(redis.IsExistKey("k"));
  stack("redis-start");
  // The value differs from the first write, so reading back v2 proves that this write arrived.
  EXPECT_FALSE(redis.SetEX("k", "v2", 60s));
  auto got = redis.Get("k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "v2");
}
