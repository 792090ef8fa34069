/*
 * Tests how alert counts per day and level become chart series, and that two paging functions
 * agree. The series test looks each one up by name, so their order is left open. The paging test
 * gives equal requests to both functions over a grid of totals, sizes and pages, and compares
 * results, errors and corrected requests.
 */
#include <gtest/gtest.h>

#include "server/features/dashboard/overview.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;

namespace {

// A missing series and one without points both give an empty list, so the test also checks the
// number of series.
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
  // 测试 and 调试 are the levels to be folded: 3 + 1 on the first day and 4 alone on the second. 紧急
  // has no row on the first day and must not get a zero point for it.
  std::vector<dao::AlertLine> rows = {
      {"2024-05-01", "严重", 2}, {"2024-05-01", "测试", 3}, {"2024-05-01", "调试", 1},
      {"2024-05-02", "严重", 4}, {"2024-05-02", "紧急", 1}, {"2024-05-02", "测试", 4},
  };
  auto series = service::jsonToFormat(rows);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(pointsOf(series, "严重"), (std::vector<std::pair<int64_t, int64_t>>{{d1, 2}, {d2, 4}}));
  EXPECT_EQ(pointsOf(series, "紧急"), (std::vector<std::pair<int64_t, int64_t>>{{d2, 1}}));
  auto other = pointsOf(series, "其他");
  // Sorting by time leaves the order of the folded points open.
  std::sort(other.begin(), other.end());
  EXPECT_EQ(other, (std::vector<std::pair<int64_t, int64_t>>{{d1, 4}, {d2, 4}}));
  EXPECT_EQ(d1, 1714521600000) << "a day's point is its 00:00 UTC";
  EXPECT_TRUE(service::jsonToFormat({}).empty());
}

// The window of a page agrees with the page DataPaging cuts, for every size and page.
TEST(PagingTest, WindowAgreesWithDataPaging) {
  for (int64_t total : {0, 1, 9, 10, 11, 25}) {
    std::vector<int> data(static_cast<size_t>(total));
    for (int64_t i = 0; i < total; ++i) data[static_cast<size_t>(i)] = static_cast<int>(i);
    for (int64_t size : {-1, 0, 1, 3, 10}) {
      for (int64_t page : {-1, 0, 1, 2, 3, 4, 9, 26}) {
        // Both calls correct their request in place, so each needs its own copy.
        utils::PaginationQ a{false, size, page, 0}, b = a;
        auto cut = utils::DataPaging(a, data, total);
        auto w = utils::PageWindow(b, total);
        ASSERT_EQ(cut.ok(), w.ok()) << total << " " << size << " " << page;
        EXPECT_EQ(a.PageSize, b.PageSize);
        EXPECT_EQ(a.CurrentPage, b.CurrentPage);
        if (!cut.ok()) {
          EXPECT_EQ(cut.error().text(), w.error().text());
          continue;
        }
        std::vector<int> fromWindow;
        // The smaller bound keeps a short last page inside the list: total 11, size 10, page 2
        // reads index 10 alone.
        for (int64_t i = w->Offset; i < std::min(total, w->Offset + w->Limit); ++i) fromWindow.push_back(data[static_cast<size_t>(i)]);
        EXPECT_EQ(*cut, fromWindow) << total << " " << size << " " << page;
      }
    }
  }
  // Page 3 would start at 2 * INT64_MAX, which does not fit in 64 bits, so the request has to fail
  // rather than wrap round.
  utils::PaginationQ huge{false, INT64_MAX, 3, 0};
  EXPECT_FALSE(utils::PageWindow(huge, 5).ok());
}
