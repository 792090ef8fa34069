// The data layer's view of a pooled connection. Included only by the sources that run SQL.
#pragma once

#include <pqxx/pqxx>

#include <memory>
#include <string>

#include "server/dbmanager/pgpool.hpp"
#include "server/utils/result.hpp"

namespace vorn::dbmanager {

class PgConn {
 public:
  explicit PgConn(const std::string& connString) : c(connString) {}
  pqxx::connection c;
};

// Registers a statement under a fixed name; the connection prepares it on first use and keeps
// it (registering the same text again costs a look-up).
inline void PrepareOnce(pqxx::connection& c, const std::string& name, const std::string& sql) {
  c.prepare(name, sql);
}

// The text of the error of a row whose unique key another row has (kind Duplicate).
inline constexpr const char* kDuplicateKey = "重复键违反唯一约束";

// The text of a database error: the server's message without its trailing line end. A
// unique violation also carries the duplicate text the callers look for.
std::string DBErrorText(const std::exception& e);
// Duplicate for a unique violation, Other for any other error.
inline ErrorKind DBErrorKind(const std::exception& e) {
  return dynamic_cast<const pqxx::unique_violation*>(&e) ? ErrorKind::Duplicate : ErrorKind::Other;
}

// An error raised inside WithConn that carries a ready text (it is returned as is) and its kind.
struct ErrorText : std::runtime_error {
  explicit ErrorText(const std::string& text, ErrorKind kind = ErrorKind::Other)
      : std::runtime_error(text), kind(kind) {}
  ErrorKind kind;
};

// The text of the error of a call made before the first pool was opened.
inline constexpr const char* kNotInitialized = "database not initialized";

// Runs f(pqxx::connection&) on a connection of the pool. Exceptions become errors; a lost
// connection is dropped from the pool.
template <class F>
vorn::Error WithConn(PgPool& pool, F&& f);

// Runs f on a connection of the pool the slot holds now (a reload of the database settings
// replaces the pool whole).
template <class F>
vorn::Error WithConn(const PgSlot& slot, F&& f) {
  auto pool = slot.load();
  if (!pool) return vorn::Error(kNotInitialized);
  return WithConn(*pool, std::forward<F>(f));
}

template <class F>
vorn::Error WithConn(PgPool& pool, F&& f) {
  auto lease = pool.Acquire();
  if (!lease) return lease.error();
  try {
    f(lease->Conn().c);
    return {};
  } catch (const pqxx::broken_connection& e) {
    lease->MarkBroken();
    return vorn::Error(DBErrorText(e));
  } catch (const pqxx::unique_violation& e) {
    return vorn::Error(DBErrorText(e), ErrorKind::Duplicate);
  } catch (const ErrorText& e) {
    if (!lease->Conn().c.is_open()) lease->MarkBroken();
    return vorn::Error(DBErrorText(e), e.kind);
  } catch (const std::exception& e) {
    if (!lease->Conn().c.is_open()) lease->MarkBroken();
    return vorn::Error(DBErrorText(e));
  }
}

// PostgreSQL array literal of texts, bound as one parameter ($n::text[]).
std::string TextArray(const std::vector<std::string>& items);

}  // namespace vorn::dbmanager
