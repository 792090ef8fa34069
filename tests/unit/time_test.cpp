/*
 * Checks conversions between Unix milliseconds and dates, Go-style duration texts in both
 * directions, and the lookup of the host's time zone. The conversion and duration tests use fixed
 * inputs and expected values. The zone test changes TZ for the whole process, so it has to put the
 * old value back before other tests run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "server/utils/timeutil.hpp"

using namespace vorn::utils;

// Input is decimal milliseconds: 1704067200000 is midnight UTC, shown as 08:00, and one
// millisecond less falls in the second before. The 1988 case fails if a fixed eight-hour offset
// replaces the zone's rules.
TEST(TimeTest, UnixTimeToShanghai) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0", "1970-01-01 08:00:00"},
      {"1704067200000", "2024-01-01 08:00:00"},
      {"1704067199999", "2024-01-01 07:59:59"},
      // Daylight saving time was observed in 1988: UTC+9 in summer.
      {"584236800000", "1988-07-07 09:00:00"},
      {"-1000", "1970-01-01 07:59:59"},
  };
  for (const auto& c : cases) {
    auto t = UnixTimeToShanghai(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->Format(), c.want) << c.in;
  }
  for (const char* bad : {"abc", "12a", "", "1.5"}) EXPECT_FALSE(UnixTimeToShanghai(bad).ok()) << bad;
}

// A date is read as midnight UTC: "2024-01-01" gives the instant that UnixTimeToShanghai shows as
// 08:00.
TEST(TimeTest, ShanghaiTimeToUnixMillis) {
  EXPECT_EQ(ShanghaiTimeToUnixMillis("2024-01-01"), 1704067200000);
  EXPECT_EQ(ShanghaiTimeToUnixMillis("1970-01-01"), 0);
  EXPECT_EQ(ShanghaiTimeToUnixMillis("2024-02-29"), 1709164800000);
  // Text that is not a real YYYY-MM-DD date yields this value instead of an error. It differs from
  // 0, which is the result for 1970-01-01, and February 30 is not rolled into March.
  const int64_t zero = -62135596800000;
  for (const char* bad : {"", "2024-1-01", "2024-02-30", "2024-13-01", "2024-01-01 00:00:00", "x"})
    EXPECT_EQ(ShanghaiTimeToUnixMillis(bad), zero) << bad;
}

// Below a second the unit shrinks to fit and trailing zeros go, so 12500µs is "12.5ms". From a
// minute up the smaller units are written even when zero, as in "2h0m0s".
TEST(TimeTest, GoDurationTexts) {
  using namespace std::chrono;
  EXPECT_EQ(GoDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(GoDuration(nanoseconds(999)), "999ns");
  EXPECT_EQ(GoDuration(microseconds(850)), "850µs");
  EXPECT_EQ(GoDuration(nanoseconds(1844)), "1.844µs");
  EXPECT_EQ(GoDuration(microseconds(12500)), "12.5ms");
  EXPECT_EQ(GoDuration(milliseconds(1200)), "1.2s");
  EXPECT_EQ(GoDuration(seconds(90)), "1m30s");
  EXPECT_EQ(GoDuration(hours(2)), "2h0m0s");
  EXPECT_EQ(GoDuration(nanoseconds(-1500)), "-1.5µs");
}

// Counts are nanoseconds: 1h2m3s is 3600 + 120 + 3 = 3723 seconds. A unit is required except after
// a bare "0".
TEST(TimeTest, ParseGoDuration) {
  EXPECT_EQ(ParseGoDuration("5s")->count(), 5'000'000'000);
  EXPECT_EQ(ParseGoDuration("1h2m3s")->count(), 3'723'000'000'000);
  EXPECT_EQ(ParseGoDuration("100µs")->count(), 100'000);
  EXPECT_EQ(ParseGoDuration("-2ms")->count(), -2'000'000);
  EXPECT_EQ(ParseGoDuration("0")->count(), 0);
  for (const char* bad : {"", "5", "s", "5x", "1..5s", "."}) EXPECT_FALSE(ParseGoDuration(bad).ok()) << bad;
}

// The host's zone as the database is to read the host's times: named when TZ names a zone of
// the database (in any of the ways TZ may), its present offset when TZ is a rule of its own.
TEST(TimeTest, FindHostZone) {
  const char* kept = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards kept only tells an
  // unset TZ from an empty one.
  const std::string saved = kept ? kept : "";
  struct Case {
    const char* tz;
    const char* name;
    std::vector<int32_t> offsets;  // the offsets it may have now, when it has no name
  } cases[] = {
      {"America/New_York", "America/New_York", {}},
      {":Asia/Kolkata", "Asia/Kolkata", {}},
      {"/usr/share/zoneinfo/Pacific/Kiritimati", "Pacific/Kiritimati", {}},
      {":/usr/share/zoneinfo/posix/Australia/Sydney", "Australia/Sydney", {}},
      {"Asia/Shanghai", "Asia/Shanghai", {}},
      {"", "UTC", {}},
      {"<+0530>-5:30", "", {19800}},
      {"EST5EDT,M3.2.0,M11.1.0", "", {-18000, -14400}},
      {"Nowhere/Else", "", {0}},
  };
  // POSIX rules count west as positive, so "<+0530>-5:30" is 5 × 3600 + 30 × 60 = 19800 seconds
  // east. The EST5EDT rule allows two offsets, as the answer depends on the day the test runs.
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    auto zone = FindHostZone();
    EXPECT_EQ(zone.Name, c.name) << c.tz;
    if (zone.Name.empty()) {
      EXPECT_NE(std::find(c.offsets.begin(), c.offsets.end(), zone.OffsetSeconds), c.offsets.end())
          << c.tz << ": " << zone.OffsetSeconds;
    }
  }
  if (kept) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps its zone data until TZ is read again, so without this call later code
  // could still use the last case's zone.
  tzset();
}
