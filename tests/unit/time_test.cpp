#include <gtest/gtest.h>

#include "server/utils/timeutil.hpp"

using namespace vorn::utils;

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

TEST(TimeTest, ShanghaiTimeToUnixMillis) {
  EXPECT_EQ(ShanghaiTimeToUnixMillis("2024-01-01"), 1704067200000);
  EXPECT_EQ(ShanghaiTimeToUnixMillis("1970-01-01"), 0);
  EXPECT_EQ(ShanghaiTimeToUnixMillis("2024-02-29"), 1709164800000);
  const int64_t zero = -62135596800000;
  for (const char* bad : {"", "2024-1-01", "2024-02-30", "2024-13-01", "2024-01-01 00:00:00", "x"})
    EXPECT_EQ(ShanghaiTimeToUnixMillis(bad), zero) << bad;
}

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

TEST(TimeTest, ParseGoDuration) {
  EXPECT_EQ(ParseGoDuration("5s")->count(), 5'000'000'000);
  EXPECT_EQ(ParseGoDuration("1h2m3s")->count(), 3'723'000'000'000);
  EXPECT_EQ(ParseGoDuration("100µs")->count(), 100'000);
  EXPECT_EQ(ParseGoDuration("-2ms")->count(), -2'000'000);
  EXPECT_EQ(ParseGoDuration("0")->count(), 0);
  for (const char* bad : {"", "5", "s", "5x", "1..5s", "."}) EXPECT_FALSE(ParseGoDuration(bad).ok()) << bad;
}
