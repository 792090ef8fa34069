// The process's Redis client and lock token, and the commands the service runs on it: the
// shared lock, existence checks, and text values with an expiry.
#include "server/dbmanager/redis.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

#include "server/config/config.hpp"
#include "server/global/services.hpp"
#include "server/logger/logger.hpp"

namespace vorn::dbmanager {
namespace {

// Redis runs a script as one step, so the key cannot pass to another holder between the comparison
// and the delete.
constexpr const char* kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

vorn::Error RedisInit(const config::RedisServer& conf, RedisOptions opts) {
  boost::uuids::random_generator gen;
  global::Shared().redisLockValue.store(std::make_shared<const std::string>(boost::uuids::to_string(gen())));
  opts.Metrics = global::Shared().metrics;
  auto client = NewRedisClient(conf, opts);
  if (!client) return client.error();
  if (auto err = (*client)->Ping(conf.DialTimeout)) return err;
  // Published only after the PING was answered: a failed call leaves the earlier client in place.
  SetRedis(*client);
  logger::Debug("redis db init success");
  return {};
}

std::shared_ptr<RedisClient> Redis() { return global::Shared().redis.load(); }
void SetRedis(std::shared_ptr<RedisClient> client) { global::Shared().redis.store(std::move(client)); }

Result<RedisReply> RedisStore::run(const std::vector<std::string>& args) const {
  // The loaded pointer keeps this client alive until the command ends, even if a reload replaces
  // it meanwhile.
  auto r = client_.load();
  if (!r) return vorn::Error("redis not initialized");
  return r->Do(args);
}

std::string RedisStore::LockValue() const {
  auto v = lockValue_.load();
  // Empty until the first RedisInit has stored a token.
  return v ? *v : std::string();
}

Result<bool> RedisStore::GetLock(const std::string& key, const std::string& value, std::chrono::nanoseconds expiry) const {
  using namespace std::chrono;
  std::vector<std::string> args;
  // Without an expiry the key stays until it is deleted. SETNX answers with an integer, 1 when it
  // set the key, unlike the SET forms below.
  if (expiry.count() == 0) {
    args = {"SETNX", key, value};
    auto r = run(args);
    if (!r) return r.error();
    return r->integer == 1;
  }
  // 2 s is sent as EX 2 and 1500 ms as PX 1500. 200 microseconds would round down to 0, which
  // Redis refuses, so it is raised to PX 1.
  if (expiry % seconds(1) == nanoseconds(0)) {
    args = {"SET", key, value, "EX", std::to_string(duration_cast<seconds>(expiry).count()), "NX"};
  } else {
    args = {"SET", key, value, "PX", std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(expiry).count())),
            "NX"};
  }
  auto r = run(args);
  if (!r) return r.error();
  return r->type == RedisReply::Type::Status;  // OK when set, nil when the key existed
}

vorn::Error RedisStore::ReleaseLock(const std::string& key, const std::string& value) const {
  auto r = run({"EVAL", kReleaseScript, "1", key, value});
  // Success means the script ran, not that a key was deleted: a key held with another value stays
  // and gives no error.
  return r ? vorn::Error() : r.error();
}

bool RedisStore::IsExistKey(const std::string& key) const {
  auto r = run({"EXISTS", key});
  return r && r->integer > 0;
}

vorn::Error RedisStore::SetEX(const std::string& key, const std::string& text, std::chrono::nanoseconds expiry) const {
  using namespace std::chrono;
  int64_t secs = duration_cast<seconds>(expiry).count();
  // 300 ms becomes 1 second, while 2.7 s is cut to 2. Zero or less is passed on, and Redis answers
  // it with an error.
  if (expiry.count() > 0 && secs < 1) secs = 1;
  auto r = run({"SETEX", key, std::to_string(secs), text});
  return r ? vorn::Error() : r.error();
}

Result<std::optional<std::string>> RedisStore::Get(const std::string& key) const {
  auto r = run({"GET", key});
  if (!r) return r.error();
  // Tells a missing key from a stored empty text, which comes back as an empty string.
  if (r->type == RedisReply::Type::Nil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

vorn::Error RedisStore::Delete(const std::string& key) const {
  auto r = run({"EXISTS", key});
  if (!r) return r.error();
  // A missing key counts as success. One that vanishes before the DEL does too, as the number of
  // deleted keys is not looked at.
  if (r->integer == 0) return {};
  auto d = run({"DEL", key});
  return d ? vorn::Error() : d.error();
}

}  // namespace vorn::dbmanager
