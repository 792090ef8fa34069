#include "server/utils/sharedslot.hpp"
#include "server/dao/dao.hpp"

#include <atomic>
#include <mutex>

#include "server/dbmanager/pgpool.hpp"

namespace vorn::dao {

std::shared_ptr<interfaces::RuleDAO> makeRuleDAO(std::shared_ptr<dbmanager::PgPool> db);
std::shared_ptr<interfaces::AlertDAO> makeAlertDAO(std::shared_ptr<dbmanager::PgPool> db);

namespace {

std::mutex gInitMu;
utils::SharedSlot<interfaces::RuleDAO> gRuleDAO;
utils::SharedSlot<interfaces::AlertDAO> gAlertDAO;

}  // namespace

void InitDAOs() {
  std::lock_guard lock(gInitMu);
  auto pool = dbmanager::PgSql();
  if (!pool) return;
  gAlertDAO.store(makeAlertDAO(pool));
  gRuleDAO.store(makeRuleDAO(pool));
}

std::shared_ptr<interfaces::RuleDAO> ruleDAO() {
  auto r = gRuleDAO.load();
  if (!r) {
    InitDAOs();
    r = gRuleDAO.load();
  }
  return r;
}

std::shared_ptr<interfaces::AlertDAO> alertDAO() {
  auto a = gAlertDAO.load();
  if (!a) {
    InitDAOs();
    a = gAlertDAO.load();
  }
  return a;
}

}  // namespace vorn::dao
