#include <gtest/gtest.h>

#include <algorithm>

#include "server/features/dashboard/overview.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;

namespace {

std::vector<std::pair<int64_t, int64_t>> pointsOf(const std::vector<service::AlertGroup>& series, const std::string& name) {
  for (const auto& g : series)
    if (g.Name == name) return g.Data;
  return {};
}

}  // namespace

// Standard levels keep their rows; every other level is summed per day into "其他".
TEST(OverviewTest, JsonToFormatFoldsOtherLevels) {
  const int64_t d1 = utils::ShanghaiTimeToUnixMillis("2024-05-01");
  const int64_t d2 = utils::ShanghaiTimeToUnixMillis("2024-05-02");
  std::vector<dao::AlertLine> rows = {
      {"2024-05-01", "严重", 2}, {"2024-05-01", "测试", 3}, {"2024-05-01", "调试", 1},
      {"2024-05-02", "严重", 4}, {"2024-05-02", "紧急", 1}, {"2024-05-02", "测试", 4},
  };
  auto series = service::jsonToFormat(rows);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(pointsOf(series, "严重"), (std::vector<std::pair<int64_t, int64_t>>{{d1, 2}, {d2, 4}}));
  EXPECT_EQ(pointsOf(series, "紧急"), (std::vector<std::pair<int64_t, int64_t>>{{d2, 1}}));
  auto other = pointsOf(series, "其他");
  std::sort(other.begin(), other.end());
  EXPECT_EQ(other, (std::vector<std::pair<int64_t, int64_t>>{{d1, 4}, {d2, 4}}));
  EXPECT_EQ(d1, 1714521600000) << "a day's point is its 00:00 UTC";
  EXPECT_TRUE(service::jsonToFormat({}).empty());
}
