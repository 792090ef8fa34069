#include "server/dao/dao.hpp"

#include "server/dbmanager/pgpool.hpp"

namespace vorn::dao {

std::shared_ptr<interfaces::AlertDAO> makeAlertDAO(std::shared_ptr<dbmanager::PgPool> db);

std::shared_ptr<interfaces::AlertDAO> alertDAO() {
  auto pool = dbmanager::PgSql();
  return pool ? makeAlertDAO(std::move(pool)) : nullptr;
}

}  // namespace vorn::dao
