/*
 * Lends out a bounded number of PostgreSQL connections: Acquire takes an idle one, opens another
 * below MaxConns or waits, and the Lease hands it back through release when it is destroyed. The
 * idle queue and the open count sit behind one mutex, and a leased connection still counts as
 * open. Ping keeps its own connection and mutex outside that count. The remaining functions build
 * the connection string, turn exceptions into text and reach the pool published for the process.
 */
#include "server/dbmanager/pgpool.hpp"

#include "server/global/services.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "server/config/config.hpp"
#include "server/dbmanager/pg_internal.hpp"
#include "server/utils/strings.hpp"

namespace vorn::dbmanager {
namespace {


// Wraps a value in single quotes with a backslash before quotes and backslashes: it's becomes
// 'it\'s'. An empty value becomes '', which libpq needs to see a value at all.
std::string quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::shared_ptr<PgPool> PgSql() { return global::Shared().pgsql.load(); }
void SetPgSql(std::shared_ptr<PgPool> pool) { global::Shared().pgsql.store(std::move(pool)); }

std::string ConnString(const config::DBServer& s, std::chrono::seconds connectTimeout,
                       std::chrono::milliseconds statementTimeout) {
  // A negative statement timeout becomes 0, no limit. The connect timeout is at least 2 seconds,
  // because libpq reads 0 as waiting without end.
  return "host=" + quote(s.DBAddr) + " port=" + quote(s.Port) + " user=" + quote(s.UserName) +
         " password=" + quote(s.Password) + " dbname=" + quote(s.DataBase) +
         " sslmode=disable gssencmode=disable options='-c TimeZone=Asia/Shanghai -c statement_timeout=" +
         std::to_string(std::max<int64_t>(0, statementTimeout.count())) + "'" +
         " connect_timeout=" + std::to_string(std::max<int64_t>(2, connectTimeout.count())) +
         " application_name=vorn-plugin-monitor";
}

std::string DBErrorText(const std::exception& e) {
  std::string text(utils::TrimSpace(e.what()));
  if (dynamic_cast<const pqxx::unique_violation*>(&e) && text.find(kDuplicateKey) == std::string::npos) {
    text = kDuplicateKey + (": " + text);
  }
  return text;
}

// Every element is quoted, so commas, braces, empty texts and the word NULL stay plain text: a and
// b"c give {"a","b\"c"}; no items give {}.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "}";
}

// mu guards both idle and open; open also counts connections that are still being dialled.
struct PgPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<PgConn>> idle;
  int open = 0;
};

PgPool::PgPool(std::string connString, PgPoolOptions opts)
    : connString_(std::move(connString)), opts_(opts), state_(std::make_unique<State>()) {
  // With a limit of zero Acquire could never open a connection.
  if (opts_.MaxConns <= 0) opts_.MaxConns = 10;
}

PgPool::~PgPool() = default;

Result<std::shared_ptr<PgPool>> PgPool::Open(const std::string& connString, PgPoolOptions opts) {
  std::shared_ptr<PgPool> pool(new PgPool(connString, opts));
  try {
    auto first = std::make_unique<PgConn>(connString);
    std::lock_guard lock(pool->state_->mu);
    pool->state_->idle.push_back(std::move(first));
    pool->state_->open = 1;
  } catch (const std::exception& e) {
    return vorn::Error(DBErrorText(e));
  }
  return pool;
}

int PgPool::Open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

int PgPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->idle.size());
}

Result<PgPool::Lease> PgPool::Acquire() {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  auto deadline = std::chrono::steady_clock::now() + opts_.AcquireTimeout;
  while (true) {
    if (!s.idle.empty()) {
      auto conn = std::move(s.idle.front());
      s.idle.pop_front();
      // The connection has left the queue and belongs to this call alone, so it is checked without
      // the lock.
      lock.unlock();
      if (!conn->c.is_open()) {
        // Lost while idle: replace it.
        lock.lock();
        --s.open;
        s.cv.notify_one();
        continue;
      }
      return Lease(shared_from_this(), std::move(conn));
    }
    if (s.open < opts_.MaxConns) {
      // The place is reserved before the lock is dropped for the slow connect, so parallel callers
      // cannot pass MaxConns. At 9 of 10, one caller makes it 10 and the next one waits. A failed
      // connect gives the place back and wakes a waiter.
      ++s.open;
      lock.unlock();
      try {
        auto conn = std::make_unique<PgConn>(connString_);
        return Lease(shared_from_this(), std::move(conn));
      } catch (const std::exception& e) {
        lock.lock();
        --s.open;
        s.cv.notify_one();
        return vorn::Error(DBErrorText(e));
      }
    }
    // A timeout alone is not failure: if a connection or a place came free at the last moment, the
    // loop goes round and takes it.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty() && s.open >= opts_.MaxConns) {
      return vorn::Error("database connection pool exhausted: no connection free within " +
                         std::to_string(opts_.AcquireTimeout.count()) + " ms");
    }
  }
}

vorn::Error PgPool::Ping() {
  std::lock_guard lock(pingMu_);
  try {
    if (!pingConn_ || !pingConn_->c.is_open()) {
      // Cleared first, so that a failed connect leaves no connection and the next ping dials
      // again.
      pingConn_.reset();
      pingConn_ = std::make_unique<PgConn>(connString_);
    }
    pqxx::nontransaction tx(pingConn_->c);
    tx.exec("SELECT 1");
    return {};
  } catch (const pqxx::broken_connection& e) {
    pingConn_.reset();
    return vorn::Error(DBErrorText(e));
  } catch (const std::exception& e) {
    return vorn::Error(DBErrorText(e));
  }
}

void PgPool::release(std::unique_ptr<PgConn> conn, bool broken) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (broken || !conn || !conn->c.is_open()) {
    --s.open;
  } else {
    s.idle.push_back(std::move(conn));
  }
  // A dropped connection helps a waiter too: it leaves room to open a new one.
  s.cv.notify_one();
}

PgPool::Lease::Lease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The source is left without a connection, so its destructor returns nothing and each connection
// is released once.
PgPool::Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), broken_(o.broken_) {}

PgPool::Lease& PgPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its own pool before the new one is taken over.
    if (pool_ && conn_) pool_->release(std::move(conn_), broken_);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
  }
  return *this;
}

PgPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), broken_);
}

}  // namespace vorn::dbmanager
