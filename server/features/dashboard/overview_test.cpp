/*
 * Checks the two free functions of the dashboard with fixed inputs: how trend rows become chart
 * series, and which texts count as a number of days.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "server/features/dashboard/overview.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;

namespace {

// Gives the points of the first series with that name. A missing series gives an empty list, so
// comparing with expected points also proves the series exists.
std::vector<std::pair<int64_t, int64_t>> pointsOf(const std::vector<dashboard::AlertGroup>& series, const std::string& name) {
  for (const auto& g : series)
    if (g.Name == name) return g.Data;
  return {};
}

}  // namespace

// Standard levels keep their rows; every other level is summed per day into "其他".
TEST(OverviewTest, JsonToFormatFoldsOtherLevels) {
  const int64_t d1 = utils::ShanghaiTimeToUnixMillis("2024-05-01");
  const int64_t d2 = utils::ShanghaiTimeToUnixMillis("2024-05-02");
  std::vector<dashboard::AlertLine> rows = {
      {"2024-05-01", "严重", 2}, {"2024-05-01", "测试", 3}, {"2024-05-01", "调试", 1},
      {"2024-05-02", "严重", 4}, {"2024-05-02", "紧急", 1}, {"2024-05-02", "测试", 4},
  };
  auto series = dashboard::jsonToFormat(rows);
  // Six rows give three series: 严重, 紧急 and 其他.
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(pointsOf(series, "严重"), (std::vector<std::pair<int64_t, int64_t>>{{d1, 2}, {d2, 4}}));
  EXPECT_EQ(pointsOf(series, "紧急"), (std::vector<std::pair<int64_t, int64_t>>{{d2, 1}}));
  auto other = pointsOf(series, "其他");
  // Sorted first, so the test does not depend on the order in which the folded days come out.
  std::sort(other.begin(), other.end());
  // On May 1 测试 3 and 调试 1 add up to 4; on May 2 测试 alone gives 4.
  EXPECT_EQ(other, (std::vector<std::pair<int64_t, int64_t>>{{d1, 4}, {d2, 4}}));
  EXPECT_EQ(d1, 1714521600000) << "a day's point is its 00:00 UTC";
  EXPECT_TRUE(dashboard::jsonToFormat({}).empty());
}

// The days of the handle-time figures: absent is a week; only 1 to 90 written in digits pass.
TEST(OverviewTest, HandleTimeDays) {
  EXPECT_EQ(*dashboard::HandleTimeDays(std::nullopt), 7);
  // "09" passes because a leading zero is allowed within two characters.
  for (auto [text, days] : std::vector<std::pair<const char*, int>>{{"1", 1}, {"7", 7}, {"90", 90}, {"09", 9}}) {
    auto got = dashboard::HandleTimeDays(std::string(text));
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, days) << text;
  }
  // "007" and "100" fail on length alone, "0" and "91" on range, and the signs, spaces and letters
  // on the digit check.
  for (const char* bad : {"", "0", "91", "100", "-1", "+7", "7.0", " 7", "7 ", "x", "1e1", "007"}) {
    auto got = dashboard::HandleTimeDays(std::string(bad));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), dashboard::kBadDays) << bad;
  }
}
