/*
 * Checks the host register and the dashboard statistics against the real database. Tests store
 * rows through the repositories or by plain SQL and read them back through the query methods, with
 * the fixture's clock deciding what "now" and "this month" mean. Tests that set clock.at use fixed
 * dates years away; the others build their dates from the wall clock. Alerts are told apart by
 * numbered names, which lets the list tests check order as well as number.
 */
#include <algorithm>
#include <ctime>

#include "repo_fixture.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

// Both fixtures add nothing to RepoTest; they group the tests under separate suite names.
class HostRepoTest : public RepoTest {};
class StatsTest : public RepoTest {};

// The host id is text, as the repository calls take it, so tests can also pass ids that are not
// numbers.
model::MonitorOptResponse report(const std::string& hostId, const std::string& ip) {
  model::MonitorOptResponse r;
  r.HostId = hostId;
  r.IP = ip;
  return r;
}

// Gives 10:00 on a day of the current month in local time. Callers use days 1 to 3, which occur in
// every month.
std::string thisMonth(int day) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d 10:00:00", tm.tm_year + 1900, tm.tm_mon + 1, day);
  return buf;
}

// The number goes into the alert name and keeps rows with the same group and address distinct. The
// default end time makes the alert a closed one; pass "" for one that is still firing.
void insertAlert(int n, const std::string& ip, const std::string& level, const std::string& state,
                 const std::string& start, const std::string& end = "2024-01-01 00:00:00") {
  model::Alert a;
  a.AlertName = "a" + std::to_string(n);
  a.GroupId = "g";
  a.IP = ip;
  a.AlertLevel = level;
  // Ties the metric to the level, so an alert without a level is the one counted under m0.
  a.Metric = level.empty() ? "m0" : "m1";
  a.AlertTime = start;
  a.AlertEndTime = end;
  a.HandleState = state;
  // A failed insert ends this helper only and marks the test failed; the caller goes on.
  ASSERT_FALSE(RepoTest::occurrences.Insert(a));
}

// The process's local time of a wall-clock reading.
std::chrono::system_clock::time_point localTime(int y, int mon, int d, int h, int min, int sec) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime work out whether daylight saving time applies, so the reading comes back unchanged
  // when it is formatted in the same zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

TEST_F(HostRepoTest, RegisterUpdateRemove) {
  auto empty = hostRepo.MonitorHostAll();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(hostRepo.AgentRegister("1.6.1", report("21", "10.0.0.21")));
  // The same host id with another version and address: it is refused, and the checks below find
  // the first registration's values untouched.
  auto err = hostRepo.AgentRegister("1.7.0", report("21", "10.0.0.99"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "该机器已经注册监控agent");
  // An id that is not a number is refused, and the message names it.
  err = hostRepo.AgentRegister("1.7.0", report("x1", "10.0.0.99"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("x1"), std::string::npos);

  auto all = hostRepo.MonitorHostAll();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].MonitorVersion, "1.6.1");
  EXPECT_EQ((*all)[0].IP, "10.0.0.21");
  // 19 is the length of "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ((*all)[0].MonitorRegistTime.size(), 19u);

  ASSERT_FALSE(hostRepo.AgentUpdate("21", "1.7.0", report("21", "")));
  all = hostRepo.MonitorHostAll();
  EXPECT_EQ((*all)[0].MonitorVersion, "1.7.0");
  EXPECT_EQ((*all)[0].IP, "10.0.0.21") << "an empty address is not written";
  ASSERT_FALSE(hostRepo.AgentUpdate("55", "1.7.0", report("55", "10.0.0.55"))) << "a host without a row: no error";
  EXPECT_EQ(hostRepo.MonitorHostAll()->size(), 1u);

  // An unreadable id is an error and removes nothing, unlike the update above for a well-formed id
  // without a row, which succeeds.
  EXPECT_TRUE(hostRepo.AgentRemove("abc", report("abc", "")));
  EXPECT_EQ(hostRepo.MonitorHostAll()->size(), 1u);
  ASSERT_FALSE(hostRepo.AgentRemove("21", report("21", "10.0.0.21")));
  EXPECT_TRUE(hostRepo.MonitorHostAll()->empty());
  EXPECT_FALSE(*hostRepo.IsExistHostId(21));
}

// Registration and upgrade times are the clock's, in the process's zone.
TEST_F(HostRepoTest, RegistrationTimesAreTheClocks) {
  // Every field has a different value, so swapped or shifted parts would show in the text.
  clock.at = localTime(2030, 3, 4, 5, 6, 7);
  ASSERT_FALSE(hostRepo.AgentRegister("1.6.1", report("31", "10.0.0.31")));
  auto all = hostRepo.MonitorHostAll();
  ASSERT_TRUE(all.ok() && all->size() == 1u);
  EXPECT_EQ(all->front().MonitorRegistTime, "2030-03-04 05:06:07");
  // An upgrade writes its time into the same column as the registration, replacing the earlier
  // one.
  clock.at = localTime(2031, 12, 31, 23, 59, 58);
  ASSERT_FALSE(hostRepo.AgentUpdate("31", "1.7.0", report("31", "")));
  all = hostRepo.MonitorHostAll();
  ASSERT_TRUE(all.ok() && all->size() == 1u);
  EXPECT_EQ(all->front().MonitorRegistTime, "2031-12-31 23:59:58");
}

// Seven rows belong to the host and the month: 3 + 1 + 2 + 1. The last two inserts differ in host
// or in month and must stay out of each dashboard figure.
TEST_F(StatsTest, MonthCountsAndLevels) {
  int n = 0;
  for (int i = 0; i < 3; ++i) insertAlert(++n, "10.0.0.1", "严重", "待确认", thisMonth(1));
  insertAlert(++n, "10.0.0.1", "紧急", "待确认", thisMonth(2));
  for (int i = 0; i < 2; ++i) insertAlert(++n, "10.0.0.1", "提示", "待确认", thisMonth(2));
  insertAlert(++n, "10.0.0.1", "", "待确认", thisMonth(3));
  insertAlert(++n, "10.0.0.9", "严重", "待确认", thisMonth(3));       // another host
  insertAlert(++n, "10.0.0.1", "严重", "待确认", "2001-01-05 10:00:00");  // another month

  std::vector<std::string> ips{"10.0.0.1"};
  EXPECT_EQ(*dashRepo.CurrentMonthAlertsCount(ips), 7);
  // An empty address list selects nothing; it does not mean all hosts.
  EXPECT_EQ(*dashRepo.CurrentMonthAlertsCount({}), 0);
  auto levels = dashRepo.CurrentMonthAlertsCountByLevel(ips);
  ASSERT_TRUE(levels.ok()) << levels.error().text();
  ASSERT_EQ(levels->size(), 3u);
  // The remainder entry comes last and gathers the two "提示" alerts and the one without a level: 2
  // + 1 = 3.
  EXPECT_EQ(levels->back(), (dashboard::AlertCount{"其他", 3}));
  std::map<std::string, int64_t> m;
  for (const auto& l : *levels) m[l.Name] = l.Count;
  EXPECT_EQ(m["严重"], 3);
  EXPECT_EQ(m["紧急"], 1);
  auto metrics = dashRepo.CurrentMonthAlertsCountByMetric(ips);
  ASSERT_TRUE(metrics.ok());
  std::map<std::string, int64_t> mm;
  for (const auto& l : *metrics) mm[l.Name] = l.Count;
  // Counts the rows that have a level: 3 + 1 + 2 = 6.
  EXPECT_EQ(mm["m1"], 6);
  EXPECT_EQ(mm["m0"], 1);

  auto now = std::chrono::system_clock::now();
  // Forty days to either side cover the whole current month whatever today's date is, as a month
  // has at most 31 days.
  auto lines = dashRepo.CurrentMonthAlertsLineChartByLevel(now - std::chrono::hours(24 * 40),
                                                      now + std::chrono::hours(24 * 40), ips);
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->front().Date, thisMonth(1).substr(0, 10));

  auto ruleLevels = ruleRepo.GetRuleLevel();
  ASSERT_TRUE(ruleLevels.ok());
  EXPECT_TRUE(ruleLevels->empty());
  auto alertLevels = ruleRepo.GetAlertLevel();
  ASSERT_TRUE(alertLevels.ok());
  // Distinct levels as stored, not folded: "严重", "紧急", "提示" and the empty one.
  EXPECT_EQ(alertLevels->size(), 4u);
}

// "This month" is the clock's: the last second of January counts January's alerts, the first
// second of February February's, years away from the wall clock.
TEST_F(StatsTest, TheMonthIsTheClocksAcrossItsBoundary) {
  int n = 0;
  for (int i = 0; i < 2; ++i) insertAlert(++n, "10.0.0.1", "严重", "待确认", "2030-01-31 23:59:59");
  for (int i = 0; i < 3; ++i) insertAlert(++n, "10.0.0.1", "提示", "待确认", "2030-02-01 00:00:00");
  insertAlert(++n, "10.0.0.1", "紧急", "待确认", "2031-02-01 00:00:00");  // February of another year
  const std::vector<std::string> ips{"10.0.0.1"};
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point at;
    int64_t count;
    std::vector<dashboard::AlertCount> levels;
  };
  // Expected values follow from the inserts: 2 rows in January 2030 and 3 in February 2030, whose
  // "提示" level is folded into "其他". A month without alerts gives an empty level list, not an entry
  // with 0.
  const Case cases[] = {
      {"January's last second", localTime(2030, 1, 31, 23, 59, 59), 2, {{"严重", 2}}},
      {"February's first second", localTime(2030, 2, 1, 0, 0, 0), 3, {{"其他", 3}}},
      {"December before", localTime(2029, 12, 31, 23, 59, 59), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.at = c.at;
    auto count = dashRepo.CurrentMonthAlertsCount(ips);
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, c.count);
    auto levels = dashRepo.CurrentMonthAlertsCountByLevel(ips);
    ASSERT_TRUE(levels.ok()) << levels.error().text();
    EXPECT_EQ(*levels, c.levels);
    auto metrics = dashRepo.CurrentMonthAlertsCountByMetric(ips);
    ASSERT_TRUE(metrics.ok()) << metrics.error().text();
    // Grouping by metric must neither lose nor repeat an alert, so the groups add up to the
    // month's count.
    int64_t sum = 0;
    for (const auto& m : *metrics) sum += m.Count;
    EXPECT_EQ(sum, c.count);
  }
}

TEST_F(StatsTest, FoldLevelsKeepsArrivalOrder) {
  // "提示" with 2 and the empty level with 1 become one "其他" entry of 3 at the end; the named levels
  // keep their places.
  auto out = dashboard::FoldLevels({{"严重", 3}, {"紧急", 1}, {"提示", 2}, {"", 1}});
  EXPECT_EQ(out, (std::vector<dashboard::AlertCount>{{"严重", 3}, {"紧急", 1}, {"其他", 3}}));
  // With nothing to fold, no "其他" entry is added.
  out = dashboard::FoldLevels({{"警告", 2}, {"中等严重", 1}});
  EXPECT_EQ(out, (std::vector<dashboard::AlertCount>{{"警告", 2}, {"中等严重", 1}}));
}

// The names follow the counter: a1 to a10 are completed, a11 belongs to another host, a12 is
// unconfirmed with no end time, a13 is confirmed, and a14 is unconfirmed but ended.
TEST_F(StatsTest, StateListsWithLimits) {
  int n = 0;
  for (int i = 0; i < 10; ++i) insertAlert(++n, "10.0.0.1", "紧急", "已完成", "2024-01-01 00:00:00");
  insertAlert(++n, "10.0.0.2", "紧急", "已完成", "2024-01-01 00:00:00");
  insertAlert(++n, "10.0.0.1", "紧急", "待确认", "2024-01-01 00:00:00", "");
  insertAlert(++n, "10.0.0.1", "紧急", "已确认", "2024-01-01 00:00:00");
  insertAlert(++n, "10.0.0.1", "紧急", "待确认", "2024-01-01 00:00:00");
  std::vector<std::string> ips{"10.0.0.1"};
  auto completed = dashRepo.QueryCompletedCount(6, ips);
  ASSERT_TRUE(completed.ok());
  ASSERT_EQ(completed->size(), 6u);
  // The newest row comes first, so a limit of 6 over a1 to a10 gives a10 down to a5.
  EXPECT_EQ(completed->front().AlertName, "a10");
  EXPECT_EQ(completed->back().AlertName, "a5");
  // A limit of 0 means no limit.
  EXPECT_EQ(dashRepo.QueryCompletedCount(0, ips)->size(), 10u);
  auto firing = dashRepo.QueryFiringCount(0, ips);
  // Firing means an empty end time, which leaves a12 alone.
  ASSERT_EQ(firing->size(), 1u);
  EXPECT_EQ(firing->front().AlertName, "a12");
  EXPECT_TRUE(dashRepo.QueryFiringCount(0, {})->empty());
  auto waiting = dashRepo.QueryWaitProcessCount(0, ips);
  // Waiting goes by the handling state and not by the end time: a14 and a12 qualify, a13 does not.
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ(waiting->front().AlertName, "a14");
}

// The host id of each record of the hosts asked for: once per record however often its host is
// asked for, none for hosts without one, and a record without a host id never.
TEST_F(HostRepoTest, MonitoredHostIdsReadTheRecordsOfTheHostsAskedFor) {
  // Plain SQL allows a NULL host id and two records for host 3, which the expectations below
  // depend on.
  SQL("INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time) VALUES "
      "(1, '10.0.0.1', 'v', ''), (NULL, '10.0.0.0', 'v', ''), (3, '10.0.0.3', 'v', ''), (2, '10.0.0.2', 'v', ''), "
      "(3, '10.0.0.33', 'v', '')");
  struct Case {
    std::vector<int64_t> asked;
    std::vector<int64_t> found;
  };
  // In the third case host 3 is asked for three times but found twice, once for each of its two
  // records.
  const Case cases[] = {
      {{}, {}},
      {{1}, {1}},
      {{3, 1, 3, 3}, {1, 3, 3}},
      {{9, 2, 0, -1}, {2}},
      {{1, 2, 3}, {1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    auto found = hostRepo.MonitoredHostIds(c.asked);
    ASSERT_TRUE(found.ok()) << found.error().text();
    // The order of the result is not promised, so it is sorted before comparing.
    std::sort(found->begin(), found->end());
    EXPECT_EQ(*found, c.found) << ::testing::PrintToString(c.asked);
  }
}
