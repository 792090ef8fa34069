// The pool the alerts' repositories run their statements on: the one the last load of the
// database settings opened (a reload replaces it whole).
#pragma once

#include "server/dbmanager/pg_internal.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::alerts {

using PoolSlot = utils::SharedSlot<dbmanager::PgPool>;

inline constexpr const char* kNotInitialized = "database not initialized";

// Runs f(pqxx::connection&) on a connection of the slot's pool.
template <class F>
vorn::Error WithPool(const PoolSlot& slot, F&& f) {
  auto pool = slot.load();
  if (!pool) return vorn::Error(kNotInitialized);
  return dbmanager::WithConn(*pool, std::forward<F>(f));
}

}  // namespace vorn::alerts
