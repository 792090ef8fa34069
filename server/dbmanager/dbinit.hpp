// Database start-up: connect, publish the pool, create missing tables, ensure the indexes.
#pragma once

#include "server/dbmanager/pgpool.hpp"
#include "server/utils/result.hpp"

namespace vorn::config {
struct DBServer;
}

namespace vorn::dbmanager {

// Opens a pool with the given settings (from the local configuration) and publishes it as
// PgSql, then creates the missing tables and ensures the indexes.
vorn::Error DBInit(const config::DBServer& conf, const PgPoolOptions& opts = {});
vorn::Error migrateTables();
vorn::Error createUniqueIndexes();

}  // namespace vorn::dbmanager
