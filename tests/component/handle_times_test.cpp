// The times to confirm and complete, over hosts in zones far from Asia/Shanghai: the start is
// written in Asia/Shanghai time and the handling times in the host's zone, and each duration is
// the time between the two instants.
#include <ctime>

#include "repo_fixture.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

// The text an instant is written as in a zone (a named one, or the fixed offset when unnamed).
std::string textIn(const utils::LocalZone& zone, int64_t unixSeconds) {
  int32_t offset = zone.OffsetSeconds;
  if (!zone.Name.empty()) {
    auto named = utils::ZoneOffset(zone.Name, unixSeconds);
    EXPECT_TRUE(named.ok()) << zone.Name;
    offset = named.ok() ? *named : 0;
  }
  return utils::FormatDateTime(unixSeconds, offset);
}

// The latest change of the zone's offset in the last 80 days, to the hour; 0 when none.
int64_t lastTransition(const utils::LocalZone& zone, int64_t now) {
  if (zone.Name.empty()) return 0;
  const int64_t hour = now - now % 3600;
  for (int64_t t = hour; t > now - 80 * 86400; t -= 3600) {
    if (*utils::ZoneOffset(zone.Name, t) != *utils::ZoneOffset(zone.Name, t - 3600)) return t;
  }
  return 0;
}

class HandleTimesTest : public RepoTest {
 protected:
  // One occurrence on the address, begun at `start`, confirmed and completed the given seconds
  // later, the handling times written in the host's zone.
  void occurrence(const std::string& ip, const utils::LocalZone& zone, int64_t start, int64_t confirm,
                  int64_t complete) {
    auto r = SQL("INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, "
                 "metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state) VALUES "
                 "('cpu', 'g-" + std::to_string(start) + "', '" + ip + "', 'alice', 'ops', '紧急', '', 'cpu使用率', '', '" +
                 utils::FormatDateTime(start, 8 * 3600) + "', '', '" + textIn(zone, start + confirm) + "', '" +
                 textIn(zone, start + complete) + "', '已完成')");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  }
};

TEST_F(HandleTimesTest, DurationsAreTakenBetweenInstantsWhateverTheHostsZone) {
  const utils::LocalZone zones[] = {
      {"Asia/Shanghai", 0},
      {"UTC", 0},
      {"America/New_York", 0},    // twelve or thirteen hours behind, with daylight saving time
      {"America/St_Johns", 0},    // a half hour off, with daylight saving time
      {"Australia/Sydney", 0},    // daylight saving time in the other half of the year
      {"Asia/Kolkata", 0},        // +05:30
      {"Pacific/Kiritimati", 0},  // +14:00, the far side of the date line
      {"", -5 * 3600},            // a zone without a name: its fixed offset
      {"", 5 * 3600 + 45 * 60},
  };
  const int64_t now = std::time(nullptr);
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.Name.empty() ? "offset " + std::to_string(zone.OffsetSeconds) : zone.Name);
    ASSERT_EQ(SQL("TRUNCATE alerts RESTART IDENTITY").ExitCode, 0);
    occurrence("10.0.0.1", zone, now - 3600, 54, 1800);
    occurrence("10.0.0.1", zone, now - 7200, 120, 5400);
    auto rows = dashRepo.HandleTimes({"10.0.0.1"}, 1, zone);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);  // all levels, and 紧急
    for (const auto& row : *rows) {
      EXPECT_EQ(row.Confirm.Count, 2);
      EXPECT_EQ(row.Confirm.Median, 87);  // between 54 and 120
      EXPECT_EQ(row.Complete.Median, 3600);
    }

    // Across a change of the zone's offset, when it had one lately: five hours of true time
    // read as four or six on the wall clock.
    if (int64_t change = lastTransition(zone, now)) {
      occurrence("10.0.0.2", zone, change - 2 * 3600 - 17, 5 * 3600, 5 * 3600 + 1);
      auto across = dashRepo.HandleTimes({"10.0.0.2"}, 90, zone);
      ASSERT_TRUE(across.ok()) << across.error().text();
      ASSERT_FALSE(across->empty());
      EXPECT_EQ(across->front().Confirm.Median, 5 * 3600) << "offset change at " << change;
      EXPECT_EQ(across->front().Complete.Median, 5 * 3600 + 1);
    }
  }
}

// The window ends at the clock's now, not the database server's: an occurrence 25 hours before
// the clock's now lies outside one day, one an hour before lies inside, wherever the wall clock is.
TEST_F(HandleTimesTest, TheWindowEndsAtTheClocksNow) {
  const utils::LocalZone zone{"Asia/Shanghai", 0};
  const int64_t start = 1896230400;  // 2030-02-01 00:00:00 UTC, years from the wall clock
  occurrence("10.0.0.1", zone, start, 60, 120);
  struct Case {
    int64_t clockAt;
    int days;
    int64_t counted;
  };
  const Case cases[] = {
      {start + 3600, 1, 1},            // an hour after the start
      {start + 25 * 3600, 1, 0},       // a day and an hour after: out of one day
      {start + 25 * 3600, 2, 1},       // but inside two
      {start + 90 * 86400 + 1, 90, 0}, // just past ninety days
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("clock at " + std::to_string(c.clockAt) + ", days " + std::to_string(c.days));
    clock.at = std::chrono::system_clock::from_time_t(c.clockAt);
    auto rows = dashRepo.HandleTimes({"10.0.0.1"}, c.days, zone);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    int64_t total = -1;
    for (const auto& row : *rows)
      if (row.Total) total = row.Confirm.Count;
    EXPECT_EQ(total, c.counted);
  }
}

}  // namespace
