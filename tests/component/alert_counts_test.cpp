// The kept alert counts (psql_pool.alert_counts): whatever writes the alerts table, and however
// the writes interleave with the summing, the alert list counts what counting its rows gives.
#include <sstream>
#include <thread>

#include "repo_fixture.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

const std::vector<std::string> kIPs = {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"};

struct Listing {
  const char* what;
  bool search;
  alerts::AlertState state;
  const char* condition;  // the same rows, written plainly
};
const Listing kListings[] = {
    {"list", false, alerts::AlertState::Firing, "true"},
    {"search all", true, alerts::AlertState::All, "true"},
    {"firing", true, alerts::AlertState::Firing, "alert_end_time = ''"},
    {"waiting", true, alerts::AlertState::Waiting, "alert_end_time != '' AND handle_state IN ('已确认', '待确认')"},
    {"completed", true, alerts::AlertState::Completed, "handle_state = '已完成'"},
};

class AlertCountsTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    ASSERT_FALSE(dbmanager::DBInit(db_, kept()));
    ASSERT_TRUE(dbmanager::PgSql()->AlertCountsKept());
  }
  void TearDown() override {
    // The following tests count the plain way again.
    ASSERT_FALSE(dbmanager::DBInit(db_));
  }
  static dbmanager::PgPoolOptions kept() {
    dbmanager::PgPoolOptions o;
    o.AlertCounts = true;
    return o;
  }

  // Every listing over several address sets, counted by the service and by counting rows.
  void expectCountsMatch(const std::string& when) {
    const std::vector<std::vector<std::string>> sets = {kIPs, {kIPs[1]}, {kIPs[0], kIPs[3]}, {"10.9.9.9"}};
    std::string reference;  // one count a line, in the order of the loops below
    for (const auto& ips : sets) {
      std::string array = "ARRAY[";
      for (size_t i = 0; i < ips.size(); ++i) array += (i ? ",'" : "'") + ips[i] + "'";
      array += "]";
      for (const auto& l : kListings)
        reference += "SELECT count(*) FROM alerts WHERE ip = ANY(" + array + ") AND (" + l.condition + ");\n";
    }
    auto want = SQL(reference);
    ASSERT_EQ(want.ExitCode, 0) << want.Stderr;
    std::istringstream lines(want.Stdout);
    for (const auto& ips : sets) {
      for (const auto& l : kListings) {
        std::string line;
        std::getline(lines, line);
        alerts::VisibleAlerts q{.Search = l.search, .State = l.state, .IPs = ips};
        auto got = RepoTest::occurrences.CountVisible(q);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(std::to_string(*got), line) << when << ": " << l.what << " over " << ips.size() << " addresses";
      }
    }
  }
  int64_t keptRows() { return std::stoll(SQL("SELECT count(*) FROM alert_counts").Stdout); }
};

model::Alert alert(const std::string& name, const std::string& ip, const std::string& end = "",
                   const std::string& state = "待确认") {
  model::Alert a;
  a.AlertName = name;
  a.GroupId = "g";
  a.IP = ip;
  a.AlertTime = "2024-03-01 10:00:00";
  a.AlertEndTime = end;
  a.HandleState = state;
  return a;
}

}  // namespace

TEST_F(AlertCountsTest, EveryKindOfWriteIsCounted) {
  // Rows from before the counts were kept: taken over when they are set up.
  ASSERT_FALSE(dbmanager::DBInit(db_));
  for (int i = 0; i < 12; ++i) {
    auto a = alert("old" + std::to_string(i), kIPs[i % 4], i % 3 ? "2024-03-01 11:00:00" : "",
                   i % 2 ? "已确认" : "已完成");
    ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  }
  ASSERT_EQ(SQL("DROP TRIGGER alert_counts_truncate ON alerts").ExitCode, 0);  // drifted: set up again
  ASSERT_FALSE(dbmanager::DBInit(db_, kept()));
  expectCountsMatch("taken over");

  for (int i = 0; i < 20; ++i) {
    auto a = alert("new" + std::to_string(i), kIPs[i % 3]);
    ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  }
  // Rows without an address, end time or state, as other writers may leave them.
  ASSERT_EQ(SQL("INSERT INTO alerts (alert_name, ip, alert_end_time, handle_state) VALUES "
                "('x', NULL, '', '待确认'), ('y', '10.1.0.4', NULL, '已确认'), ('z', '10.1.0.4', 'e', NULL)")
                .ExitCode,
            0);
  expectCountsMatch("inserted");

  for (int i = 0; i < 20; i += 2) {
    model::Alert end;
    end.AlertEndTime = "2024-03-01 12:00:00";
    ASSERT_FALSE(RepoTest::occurrences.UpdateNewest({"new" + std::to_string(i), "g", kIPs[i % 3]}, end));
  }
  for (int64_t id = 1; id <= 30; id += 3) {
    model::Alert change;
    change.HandleState = id % 2 ? "已确认" : "已完成";
    change.ConfirmTime = "2024-03-01 12:00:00";
    ASSERT_FALSE(RepoTest::occurrences.UpdateHandleState(id, change));
  }
  expectCountsMatch("ended and handled");

  // A change that moves no row between states writes no count.
  const int64_t before = keptRows();
  ASSERT_EQ(SQL("UPDATE alerts SET confirm_time = 'later', summary = 's' WHERE id <= 10").ExitCode, 0);
  ASSERT_EQ(SQL("UPDATE alerts SET handle_state = handle_state WHERE id <= 10").ExitCode, 0);
  EXPECT_EQ(keptRows(), before);

  ASSERT_EQ(SQL("UPDATE alerts SET ip = '10.1.0.4' WHERE id % 5 = 0").ExitCode, 0);
  ASSERT_EQ(SQL("UPDATE alerts SET alert_end_time = '' WHERE id % 7 = 0").ExitCode, 0);
  ASSERT_EQ(SQL("DELETE FROM alerts WHERE id % 4 = 1").ExitCode, 0);
  expectCountsMatch("moved and deleted");

  ASSERT_FALSE(RepoTest::occurrences.SumCounts());
  expectCountsMatch("summed");
  EXPECT_EQ(SQL("SELECT count(*) FROM alert_counts WHERE NOT summed").Stdout, "0");
  EXPECT_EQ(SQL("SELECT count(*) FROM (SELECT 1 FROM alert_counts GROUP BY ip, ended, handle_state "
                "HAVING count(*) > 1) d").Stdout,
            "0")
      << "one row per address and state once summed";
  ASSERT_FALSE(RepoTest::occurrences.SumCounts());  // nothing changed: nothing to do
  expectCountsMatch("summed twice");

  ASSERT_EQ(SQL("TRUNCATE alerts").ExitCode, 0);
  EXPECT_EQ(keptRows(), 0);
  expectCountsMatch("emptied");
}

TEST_F(AlertCountsTest, SummingBesideWritersLosesNothing) {
  // Two writers and two summers (as two instances would) at once.
  std::atomic<bool> failed{false};
  auto writer = [&](int w) {
    for (int i = 0; i < 150; ++i) {
      auto a = alert("w" + std::to_string(w) + "-" + std::to_string(i), kIPs[i % 4]);
      if (RepoTest::occurrences.Insert(a)) failed = true;
      if (i % 3 == 0) {
        model::Alert end;
        end.AlertEndTime = "2024-03-01 12:00:00";
        if (RepoTest::occurrences.UpdateNewest({a.AlertName, "g", a.IP}, end)) failed = true;
      }
    }
  };
  auto summer = [&] {
    for (int i = 0; i < 40; ++i)
      if (RepoTest::occurrences.SumCounts()) failed = true;
  };
  std::thread t1(writer, 1), t2(writer, 2), s1(summer), s2(summer);
  t1.join();
  t2.join();
  s1.join();
  s2.join();
  ASSERT_FALSE(failed);
  expectCountsMatch("after the race");
  ASSERT_FALSE(RepoTest::occurrences.SumCounts());
  expectCountsMatch("summed after the race");
}

TEST_F(AlertCountsTest, ListsWithFieldsCountTheRows) {
  // The kept counts know addresses and states only: a search by fields counts the rows.
  for (int i = 0; i < 6; ++i) {
    auto a = alert((i % 2 ? "cpu" : "mem") + std::to_string(i), kIPs[i % 2]);
    ASSERT_FALSE(RepoTest::occurrences.Insert(a));
  }
  ASSERT_EQ(SQL("DELETE FROM alert_counts").ExitCode, 0);  // were they read, every count would be 0
  alerts::VisibleAlerts q{.Search = true, .State = alerts::AlertState::Firing, .Filter = {.AlertName = "cp"}, .IPs = kIPs};
  auto n = RepoTest::occurrences.CountVisible(q);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  q.Filter = {};
  n = RepoTest::occurrences.CountVisible(q);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0) << "without fields the kept counts are read";
}
