// A pool of PostgreSQL connections. Leases keep their pool alive, so a pool replaced by a
// reload is released once its last lease is returned.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "server/utils/result.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::config {
struct DBServer;
}

namespace vorn::dbmanager {

struct PgPoolOptions {
  int MaxConns = 10;
  std::chrono::seconds ConnectTimeout{5};
  std::chrono::milliseconds AcquireTimeout{30000};
  // The server ends a statement that runs longer (0: no limit).
  std::chrono::milliseconds StatementTimeout{60000};
  // Set up the kept alert counts at start and count alert lists from them.
  bool AlertCounts = false;
};

class PgConn;  // one connection; its type is known only to the data layer's sources

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    PgConn& Conn() { return *conn_; }
    // The connection failed: drop it instead of returning it to the pool.
    void MarkBroken() { broken_ = true; }

   private:
    friend class PgPool;
    Lease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn);
    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<PgConn> conn_;
    bool broken_ = false;
  };

  // Opens a pool and one first connection (the exchange with the server that proves it works).
  static Result<std::shared_ptr<PgPool>> Open(const std::string& connString, PgPoolOptions opts);
  ~PgPool();

  Result<Lease> Acquire();
  // Runs SELECT 1 on a connection kept apart from the pool's (opened on first use, opened again
  // once lost), so that the answer says whether the server answers even while every pooled
  // connection is in use. One ping at a time.
  vorn::Error Ping();
  int Open() const;  // connections currently open (idle and leased)
  int Idle() const;  // open connections not leased
  // The kept alert counts are set up in this database and may be counted from.
  bool AlertCountsKept() const { return alertCountsKept_.load(std::memory_order_acquire); }
  void SetAlertCountsKept() { alertCountsKept_.store(true, std::memory_order_release); }

 private:
  struct State;
  PgPool(std::string connString, PgPoolOptions opts);
  void release(std::unique_ptr<PgConn> conn, bool broken);
  std::string connString_;
  PgPoolOptions opts_;
  std::unique_ptr<State> state_;
  std::mutex pingMu_;
  std::unique_ptr<PgConn> pingConn_;
  std::atomic<bool> alertCountsKept_{false};
};

// The libpq connection string for a server section: every value quoted as libpq requires,
// TLS off, the session in the Asia/Shanghai zone.
std::string ConnString(const config::DBServer& s, std::chrono::seconds connectTimeout,
                       std::chrono::milliseconds statementTimeout);

// Where the repositories find the current pool: a reload replaces the pool in it, and each use
// takes the pool it finds (none before the first DBInit).
using PgSlot = utils::SharedSlot<PgPool>;

// The current pool (empty before the first DBInit) and its replacement.
std::shared_ptr<PgPool> PgSql();
void SetPgSql(std::shared_ptr<PgPool> pool);

}  // namespace vorn::dbmanager
