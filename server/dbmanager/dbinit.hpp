// Database start-up: connect, publish the pool, create missing tables, ensure the indexes.
#pragma once

#include "server/dbmanager/pgpool.hpp"
#include "server/utils/result.hpp"

namespace vorn::config {
struct DBServer;
}

namespace vorn::dbmanager {

// Pool settings for the pools DBInit opens (from the local configuration).
void SetPgPoolOptions(PgPoolOptions opts);

vorn::Error DBInit(const config::DBServer& conf);
vorn::Error migrateTables();
vorn::Error createUniqueIndexes();

// Called after DBInit has published a new pool, so that holders of the old one move over.
void OnPgSqlChanged(void (*hook)());

}  // namespace vorn::dbmanager
