/*
 * Exercises the Redis client setup and the lock and value commands against a live server. Each
 * test starts with a new RedisInit and an emptied database 3, then works through store(), while
 * cli() looks at the same database from outside the client. The store goes through process-wide
 * state that RedisInit fills, so an init has to succeed before a command can, and a later init
 * changes the lock token the same store returns.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "server/config/config.hpp"
#include "server/dbmanager/redis.hpp"
#include "server/global/services.hpp"
#include "stack.hpp"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// DefaultDB has to stay equal to the -n 3 in cli(), or the two would look at different databases.
config::RedisServer standalone() {
  config::RedisServer r;
  r.Mode = "standalone";
  r.Host = Env("VORN_REDIS_HOST") + ":" + Env("VORN_REDIS_PORT");
  r.Password = Env("VORN_REDIS_PASSWORD");
  r.DefaultDB = 3;
  r.DialTimeout = 5s;
  return r;
}

// Only standard output comes back; the exit code and error text are dropped, so a failed command
// shows up as an unexpected string in the comparison.
std::string cli(const std::string& args) {
  return utils::RunCommand("redis-cli -p " + Env("VORN_REDIS_PORT") + " -a '" + Env("VORN_REDIS_PASSWORD") +
                           "' --no-auth-warning -n 3 " + args)
      .Stdout;
}

// The commands over the process's client slot, as the components build them.
const dbmanager::RedisStore& store() {
  static const dbmanager::RedisStore s{global::Shared().redis, global::Shared().redisLockValue};
  return s;
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The init has to come first: the tests take their token from it, and a failure here ends the
    // test before it runs.
    ASSERT_FALSE(dbmanager::RedisInit(standalone()));
    cli("FLUSHDB");
  }
};

}  // namespace

TEST_F(RedisTest, LockTakeReleaseAndExpiry) {
  const std::string token = store().LockValue();
  ASSERT_EQ(token.size(), 36u);
  // The result has two levels: ok() tells whether Redis answered, the bool inside whether the lock
  // was taken. A held lock is therefore ok with false, not an error.
  auto first = store().GetLock("monitor_lock_key", token, 60s);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*store().GetLock("monitor_lock_key", token, 60s)) << "held, even by the same instance";
  EXPECT_EQ(cli("TTL monitor_lock_key"), "60");

  // Releasing with the wrong token reports no error either, so only the key's continued existence
  // shows that nothing was released.
  EXPECT_FALSE(store().ReleaseLock("monitor_lock_key", "someone-else"));
  EXPECT_TRUE(store().IsExistKey("monitor_lock_key")) << "a foreign token leaves the key";
  EXPECT_FALSE(store().ReleaseLock("monitor_lock_key", token));
  EXPECT_FALSE(store().IsExistKey("monitor_lock_key"));

  // An expiry that is not whole seconds, long enough that a loaded machine reads it back in time.
  EXPECT_TRUE(*store().GetLock("short", token, 1500ms));
  auto pttl = std::stoll(cli("PTTL short"));
  // PTTL answers -2 for a missing key and -1 for one without expiry, so a positive number rules
  // out both.
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1500);
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(store().IsExistKey("short"));
  EXPECT_TRUE(*store().GetLock("short", token, 1500ms)) << "free again after its expiry";

  auto old = store().LockValue();
  ASSERT_FALSE(dbmanager::RedisInit(standalone()));
  EXPECT_NE(store().LockValue(), old) << "a new token per init";
}

TEST_F(RedisTest, ValuesAndDeletes) {
  const std::string v = R"({"ip":"10.0.0.1","status":"installing"})";
  ASSERT_FALSE(store().SetEX("op:1", v, 120s));
  EXPECT_EQ(cli("TTL op:1"), "120");
  ASSERT_FALSE(store().SetEX("op:1", v, 500ms)) << "overwrites";
  EXPECT_EQ(cli("TTL op:1"), "1") << "below a second is raised to one";
  // Get separates failure from absence: the outer result holds an error, the inner optional is
  // empty when the key does not exist.
  auto found = store().Get("op:1");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, v);

  found = store().Get("missing");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_FALSE(found->has_value());
  cli("SET notjson abc");
  found = store().Get("notjson");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->value_or(""), "abc") << "the text as stored; its readers judge it";

  EXPECT_FALSE(store().Delete("missing"));
  EXPECT_FALSE(store().Delete("notjson"));
  EXPECT_FALSE(store().IsExistKey("notjson"));
}

TEST_F(RedisTest, InitFailures) {
  auto c = standalone();
  // A zero timeout counts as already expired, not as waiting without limit.
  c.DialTimeout = 0s;
  auto err = dbmanager::RedisInit(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "context deadline exceeded");

  c = standalone();
  c.Mode = "cluster";
  EXPECT_EQ(dbmanager::RedisInit(c).text(), "unsupported Redis mode: cluster");
  c.Mode = "Standalone";
  EXPECT_EQ(dbmanager::RedisInit(c).text(), "unsupported Redis mode: Standalone");

  c = standalone();
  c.Password = "wrong";
  err = dbmanager::RedisInit(c);
  ASSERT_TRUE(err);
  // The error text must not repeat the configured password.
  EXPECT_EQ(err.text().find("wrong"), std::string::npos);

  // The inits above failed too, so this is still the client that SetUp created.
  auto before = dbmanager::Redis();
  c = standalone();
  c.Host = "127.0.0.1:1";
  EXPECT_TRUE(dbmanager::RedisInit(c));
  EXPECT_EQ(dbmanager::Redis(), before) << "a failed init keeps the previous client";
}

TEST_F(RedisTest, SentinelMode) {
  config::RedisServer c;
  c.Mode = "sentinel";
  // The first address has no sentinel behind it, so the init succeeds only by moving on to the
  // second.
  c.SentinelHosts = "127.0.0.1:1," + Env("VORN_REDIS_HOST") + ":" + Env("VORN_SENTINEL_PORT");
  c.MasterName = "mymaster";
  c.Password = Env("VORN_REDIS_PASSWORD");
  c.DefaultDB = 3;
  c.DialTimeout = 5s;
  ASSERT_FALSE(dbmanager::RedisInit(c));
  // The client ends up connected to the master the sentinel named, hence the Redis port and not
  // the sentinel's.
  EXPECT_EQ(dbmanager::Redis()->Address(), "127.0.0.1:" + Env("VORN_REDIS_PORT"));
  EXPECT_TRUE(*store().GetLock("via-sentinel", "t", 10s));
  EXPECT_EQ(cli("GET via-sentinel"), "t") << "same master, same database";

  // The sentinel is reachable here; the unknown master name alone makes the init fail.
  c.MasterName = "nosuchmaster";
  EXPECT_TRUE(dbmanager::RedisInit(c));
  // The list is split at commas only: a blank stays part of the next address.
  c.MasterName = "mymaster";
  c.SentinelHosts = "127.0.0.1:1, " + Env("VORN_REDIS_HOST") + ":" + Env("VORN_SENTINEL_PORT");
  EXPECT_TRUE(dbmanager::RedisInit(c));
}
