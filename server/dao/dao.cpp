/*
 * Wraps the pool current at each call in a rule repository, and yields null without one.
 */
#include "server/dao/dao.hpp"

#include "server/dbmanager/pgpool.hpp"

namespace vorn::dao {

std::shared_ptr<interfaces::RuleDAO> makeRuleDAO(std::shared_ptr<dbmanager::PgPool> db);

std::shared_ptr<interfaces::RuleDAO> ruleDAO() {
  auto pool = dbmanager::PgSql();
  return pool ? makeRuleDAO(std::move(pool)) : nullptr;
}

}  // namespace vorn::dao
