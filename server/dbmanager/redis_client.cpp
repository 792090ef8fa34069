// The connections of the Redis client: dialling, sentinel look-up, the pool and its renewal.
#include "server/dbmanager/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "server/config/config.hpp"
#include "server/utils/command.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/url.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::dbmanager {
namespace {

struct ContextDeleter {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using Conn = std::unique_ptr<redisContext, ContextDeleter>;

// Durations below a millisecond are raised to one, because a zero socket timeout means no timeout.
// 1500 ms becomes 1 s and 500000 microseconds.
timeval toTimeval(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Copies a hiredis reply, nested arrays included, so that the original can be freed at once. Texts
// are copied by length and may hold zero bytes; a reply type not listed here reads as Nil.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  if (!r) return out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::Nil;
  }
  return out;
}

// One command on one connection. ioError tells a broken connection from an error reply.
Result<RedisReply> command(redisContext* c, const std::vector<std::string>& args, bool& ioError) {
  // The pointers refer into args, which must outlive the call. The lengths go along, so spaces or
  // zero bytes inside an argument do not split it.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // No reply means that the context is unusable from here on. ioError is only ever set to true, so
  // the caller must start it at false. EAGAIN is how an expired read or write timeout shows.
  if (!r) {
    ioError = true;
    return vorn::Error(c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)
                           ? std::string("i/o timeout")
                           : std::string(c->errstr[0] ? c->errstr : "connection lost"));
  }
  RedisReply out = convert(r);
  freeReplyObject(r);
  // An error reply leaves ioError false: the exchange itself worked and the connection can be used
  // again.
  if (out.type == RedisReply::Type::Error) return vorn::Error(out.str);
  return out;
}

// Accepts ports 1 to 65535 and writes host and port only on success.
bool splitAddr(const std::string& addr, std::string& host, int& port) {
  auto hp = utils::url::SplitHostLastPort(addr);
  if (!hp || !hp->HasPort) return false;
  auto p = utils::ParseInt(hp->Port);
  if (!p || *p <= 0 || *p > 65535) return false;
  host = hp->Host;
  port = static_cast<int>(*p);
  return true;
}

// dialTimeout bounds the connect, rw each later read or write. The context is owned from the
// moment it is created, so the error returns free it.
Result<Conn> dial(const std::string& addr, std::chrono::milliseconds dialTimeout, std::chrono::milliseconds rw) {
  std::string host;
  int port = 0;
  if (!splitAddr(addr, host, port)) return vorn::Error("dial tcp " + addr + ": address " + addr + ": missing port in address");
  Conn c(redisConnectWithTimeout(host.c_str(), port, toTimeval(dialTimeout)));
  if (!c) return vorn::Error("dial tcp " + addr + ": cannot allocate redis context");
  if (c->err) return vorn::Error("dial tcp " + addr + ": " + c->errstr);
  redisSetTimeout(c.get(), toTimeval(rw));
  utils::SetCloseOnExec(c->fd);  // hiredis opens its socket without the flag
  return c;
}

}  // namespace

// mu guards idle, open, generation and master. The settings above it are filled in before the
// client exists and not changed afterwards, so they are read without the lock.
struct RedisClient::Impl {
  bool sentinel = false;
  std::string host;                    // standalone address
  std::vector<std::string> sentinels;  // sentinel addresses
  std::string masterName;
  std::string password;
  int64_t db = 0;
  RedisOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Conn> idle;
  int open = 0;
  uint64_t generation = 0;  // bumped when the server may have changed
  std::string master;       // resolved master address, empty until asked

  // Asks the sentinels in their listed order and takes the first usable answer; any failure moves
  // on to the next, and the last error is returned if none is left. The sentinels get the same
  // password as the server.
  Result<std::string> resolveMaster() {
    vorn::Error last("redis: all sentinels specified in configuration are unreachable");
    for (const auto& s : sentinels) {
      auto c = dial(s, opts.DialTimeout, opts.ReadTimeout);
      if (!c) {
        last = c.error();
        continue;
      }
      bool io = false;
      if (!password.empty()) {
        auto auth = command(c->get(), {"AUTH", password}, io);
        if (!auth) {
          last = auth.error();
          continue;
        }
      }
      auto r = command(c->get(), {"SENTINEL", "get-master-addr-by-name", masterName}, io);
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->type != RedisReply::Type::Array || r->elements.size() < 2) {
        last = vorn::Error("redis: sentinel knows no master named " + masterName);
        continue;
      }
      return utils::url::JoinHostPort(r->elements[0].str, r->elements[1].str);
    }
    return last;
  }

  // The lock is not held during the look-up, so a slow sentinel does not block the pool; callers
  // arriving together may each ask.
  Result<std::string> target() {
    if (!sentinel) return host;
    {
      std::lock_guard lock(mu);
      if (!master.empty()) return master;
    }
    auto m = resolveMaster();
    if (!m) return m;
    std::lock_guard lock(mu);
    master = *m;
    return *m;
  }

  Result<Conn> connect(std::chrono::milliseconds dialTimeout, std::chrono::milliseconds rw) {
    auto addr = target();
    if (!addr) return addr.error();
    auto c = dial(*addr, dialTimeout, rw);
    if (!c) return c;
    bool io = false;
    // AUTH comes before SELECT, since a server with a password refuses other commands until then.
    // A new connection starts in database 0, which needs no SELECT.
    if (!password.empty()) {
      auto r = command(c->get(), {"AUTH", password}, io);
      if (!r) return r.error();
    }
    if (db != 0) {
      auto r = command(c->get(), {"SELECT", std::to_string(db)}, io);
      if (!r) return r.error();
    }
    return c;
  }

  // Takes an idle connection, or opens one while fewer than PoolSize are open; otherwise waits
  // for one to come back, until the deadline. Nothing opens a connection past PoolSize.
  Result<std::pair<Conn, uint64_t>> take(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds dialTimeout, std::chrono::milliseconds rw) {
    std::unique_lock lock(mu);
    while (true) {
      if (!idle.empty()) {
        Conn c = std::move(idle.front());
        idle.pop_front();
        // Idle connections belong to the current generation: give empties the queue when it raises
        // the number and takes back only those that match.
        return std::make_pair(std::move(c), generation);
      }
      if (open < opts.PoolSize) {
        ++open;
        // Read before dialling. If another connection breaks meanwhile, the number moves on, say
        // from 3 to 4, and this connection, still marked 3, is closed on its return instead of
        // being pooled.
        uint64_t gen = generation;
        lock.unlock();
        auto c = connect(dialTimeout, rw);
        if (!c) {
          lock.lock();
          --open;
          cv.notify_one();
          return c.error();
        }
        return std::make_pair(std::move(*c), gen);
      }
      // As the loop runs again after a wake-up, a connection or place that came free right at the
      // deadline is still used.
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() && open >= opts.PoolSize) {
        return vorn::Error("redis: connection pool timeout");
      }
    }
  }

  // Takes back a connection with the generation that take returned for it. Example: 5 are open, 3
  // of them idle, and a leased one returns broken. The idle ones go, 5 - 3 = 2, then this one,
  // leaving 1. That last lease carries the old number and is closed when it comes back.
  void give(Conn c, uint64_t gen, bool broken) {
    std::lock_guard lock(mu);
    if (broken) {
      // The server may have gone or changed roles: forget the master and every idle connection.
      ++generation;
      master.clear();
      open -= static_cast<int>(idle.size());
      idle.clear();
    }
    if (broken || gen != generation) {
      --open;
    } else {
      idle.push_back(std::move(c));
    }
    // One broken connection can free several places at once, so all waiters are woken.
    cv.notify_all();
  }
};

RedisClient::RedisClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisClient::~RedisClient() = default;

// In sentinel mode this may ask the sentinels over the network; the result is empty when none
// gives an answer.
std::string RedisClient::Address() {
  auto t = impl_->target();
  return t ? *t : std::string();
}

// Makes at most two attempts. A failed take, a broken connection or a READONLY reply leads to the
// second, each with a fresh PoolTimeout. The metric counts a failed call once, not each attempt.
Result<RedisReply> RedisClient::Do(const std::vector<std::string>& args) {
  vorn::Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = impl_->take(std::chrono::steady_clock::now() + impl_->opts.PoolTimeout, impl_->opts.DialTimeout,
                         impl_->opts.ReadTimeout);
    if (!c) {
      last = c.error();
      continue;
    }
    bool io = false;
    auto r = command(c->first.get(), args, io);
    // A replica that became read-only after a fail-over also means: ask again.
    bool moved = !r && !io && r.error().text().rfind("READONLY", 0) == 0;
    // Given back before the result is judged, so that every path below returns the connection. A
    // moved master is treated like a break: the next attempt asks the sentinels again.
    impl_->give(std::move(c->first), c->second, io || moved);
    if (r) return r;
    // Any other error reply is the server's final answer to the command and is not tried again.
    if (!io && !moved) {
      if (impl_->opts.Metrics) impl_->opts.Metrics->RedisError();
      return r;
    }
    last = r.error();
  }
  if (impl_->opts.Metrics) impl_->opts.Metrics->RedisError();
  return last;
}

vorn::Error RedisClient::Ping(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  const vorn::Error late("context deadline exceeded");
  if (timeout.count() <= 0) return late;
  const auto deadline = steady_clock::now() + timeout;
  auto left = [&] { return duration_cast<milliseconds>(deadline - steady_clock::now()); };
  // On a connection of the pool, as commands are: an idle one, or a new one within the bound.
  // One that broke since its last use (the server restarted) drops the idle ones with it, and
  // the PING is tried once more on a fresh connection.
  vorn::Error last = late;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rest = left();
    if (rest.count() <= 0) return late;
    auto c = impl_->take(deadline, std::min(rest, impl_->opts.DialTimeout), rest);
    if (!c) return steady_clock::now() >= deadline ? late : c.error();
    // Measured again, because waiting for a place or dialling may have used up part of the time.
    rest = left();
    if (rest.count() <= 0) {
      impl_->give(std::move(c->first), c->second, false);
      return late;
    }
    // A pooled connection carries ReadTimeout, which may be longer than what is left for this
    // ping.
    redisSetTimeout(c->first.get(), toTimeval(rest));
    bool io = false;
    auto r = command(c->first.get(), {"PING"}, io);
    // Put back before the connection returns to the pool; later commands on it would otherwise run
    // with the rest of this ping's time.
    if (!io) redisSetTimeout(c->first.get(), toTimeval(impl_->opts.ReadTimeout));
    impl_->give(std::move(c->first), c->second, io);
    if (r) return {};
    if (!io) return r.error();
    last = steady_clock::now() >= deadline ? late : r.error();
  }
  return last;
}

// Only stores the settings and dials nothing: the first command or Ping opens a connection. The
// mode must match exactly, and any other text is an error.
Result<std::shared_ptr<RedisClient>> NewRedisClient(const config::RedisServer& conf, const RedisOptions& opts) {
  auto impl = std::make_unique<RedisClient::Impl>();
  impl->opts = opts;
  impl->password = conf.Password;
  impl->db = conf.DefaultDB;
  if (conf.Mode == "standalone") {
    impl->host = conf.Host;
  } else if (conf.Mode == "sentinel") {
    impl->sentinel = true;
    impl->sentinels = utils::Split(conf.SentinelHosts, ",");
    impl->masterName = conf.MasterName;
  } else {
    return vorn::Error("unsupported Redis mode: " + conf.Mode);
  }
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(impl)));
}

}  // namespace vorn::dbmanager
