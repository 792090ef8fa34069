#pragma once

#include <chrono>
#include <optional>

#include "server/features/alerts/occurrence_repository.hpp"
#include "server/features/alerts/silence_repository.hpp"
#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/features/hosts/host_repository.hpp"
#include "server/features/prometheus/targets_repository.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/dbmanager/dbinit.hpp"
#include "server/global/services.hpp"
#include "stack.hpp"

namespace vorn::testing {

// A clock the test sets; until set it reads the wall clock.
class TestClock : public global::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return at ? *at : std::chrono::system_clock::now(); }
  std::optional<std::chrono::system_clock::time_point> at;
};

// One database for the suite, emptied before each test.
class RepoTest : public ::testing::Test {
 public:
  // The alerts' repositories over the pool the last DBInit opened.
  static inline alerts::OccurrenceRepository occurrences{global::Shared().pgsql};
  static inline alerts::SilenceRepository silenceClaims{global::Shared().pgsql};

 protected:
  static void SetUpTestSuite() {
    db_ = FreshDB("vorn_ct_repo");
    ASSERT_FALSE(dbmanager::DBInit(db_));
  }
  void SetUp() override {
    const std::string text = dbmanager::ConnString(db_, std::chrono::seconds(5), std::chrono::seconds(60));
    if (text != current_) {
      ASSERT_FALSE(dbmanager::DBInit(db_));
      current_ = text;
    }
    auto r = SQL("TRUNCATE rules, rule_targets, alerts, monitor_host_lists RESTART IDENTITY");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  static utils::CommandResult SQL(const std::string& sql) { return AdminSQL(sql, db_.DataBase); }

  // The features' repositories over the process's pool, as the application builds them.
  TestClock clock;
  rules::RuleRepository ruleRepo{global::Shared().pgsql};
  hosts::HostRepository hostRepo{global::Shared().pgsql, clock};
  dashboard::DashboardRepository dashRepo{global::Shared().pgsql, clock};
  promside::TargetsRepository targets{global::Shared().pgsql};

  static inline config::DBServer db_;
  static inline std::string current_;
};

}  // namespace vorn::testing
