/*
 * Tests how a list is cut into pages: with fixed cases, with a total that disagrees with the list,
 * and against PageWindow, which gives an offset and a limit instead of items. DataPaging returns
 * the page and also writes the corrected size and page number into the request, so both are
 * checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "server/utils/paging.hpp"

using vorn::utils::DataPaging;
using vorn::utils::PaginationQ;

namespace {
// Values run from 1, so a value is also its position: page 3 at size 10 starts with 21.
std::vector<int> items(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}
}  // namespace

// The last page allowed is total / size + 1. With 30 items at size 10 that is 4, an empty page
// without an error, and page 5 fails; with 25 items it is 3, so page 4 fails already. An empty
// list still has page 1.
TEST(PagingTest, Table) {
  struct Case {
    int items;
    int64_t size, page;
    std::vector<int> want;  // first and last item of the page, or empty
    size_t wantLen;
    // Null means that the page is expected to succeed. For size INT64_MAX the overflow is
    // reported, although page 3 is out of range as well.
    const char* wantErr;
    // The request as it stands after the call: size 0 or -5 becomes 10, and page 0 becomes 1.
    int64_t echoSize, echoPage;
  } cases[] = {
      {25, 10, 3, {21, 25}, 5, nullptr, 10, 3},
      {25, 10, 4, {}, 0, "页码超出", 10, 4},
      {30, 10, 4, {}, 0, nullptr, 10, 4},
      {30, 10, 5, {}, 0, "页码超出", 10, 5},
      {30, 0, 0, {1, 10}, 10, nullptr, 10, 1},
      {30, -5, 2, {11, 20}, 10, nullptr, 10, 2},
      {0, 10, 1, {}, 0, nullptr, 10, 1},
      {0, 10, 2, {}, 0, "页码超出", 10, 2},
      {7, 3, 3, {7, 7}, 1, nullptr, 3, 3},
      {10, 10, 1, {1, 10}, 10, nullptr, 10, 1},
      {5, INT64_MAX, 3, {}, 0, "读取错误", INT64_MAX, 3},
  };
  for (const auto& c : cases) {
    PaginationQ q;
    q.PageSize = c.size;
    q.CurrentPage = c.page;
    auto data = items(c.items);
    auto page = DataPaging(q, data, static_cast<int64_t>(data.size()));
    SCOPED_TRACE(testing::Message() << c.items << " items, size " << c.size << ", page " << c.page);
    // Checked ahead of the error branch, so that failed requests are covered too.
    EXPECT_EQ(q.PageSize, c.echoSize);
    EXPECT_EQ(q.CurrentPage, c.echoPage);
    if (c.wantErr) {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_EQ(page->size(), c.wantLen);
    if (c.wantLen) {
      EXPECT_EQ(page->front(), c.want[0]);
      EXPECT_EQ(page->back(), c.want[1]);
    }
  }
}

TEST(PagingTest, TotalLargerThanTheListNeverReadsPastIt) {
  PaginationQ q;
  q.PageSize = 10;
  q.CurrentPage = 2;
  auto data = items(12);
  // The stated total of 100 allows both pages, though the list has 12 items. Page 2 is cut to 11
  // and 12; page 5 would start at item 41 and comes out empty instead of failing.
  auto page = DataPaging(q, data, 100);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, (std::vector<int>{11, 12}));
  q.CurrentPage = 5;
  page = DataPaging(q, data, 100);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->empty());
}

// The window of a page agrees with the page DataPaging cuts, for every size and page.
TEST(PagingTest, WindowAgreesWithDataPaging) {
  for (int64_t total : {0, 1, 9, 10, 11, 25}) {
    std::vector<int> data(static_cast<size_t>(total));
    for (int64_t i = 0; i < total; ++i) data[static_cast<size_t>(i)] = static_cast<int>(i);
    for (int64_t size : {-1, 0, 1, 3, 10}) {
      // For 25 items, 9 and 26 are the last pages allowed at sizes 3 and 1; -1 and 0 exercise the
      // correction.
      for (int64_t page : {-1, 0, 1, 2, 3, 4, 9, 26}) {
        vorn::utils::PaginationQ a{false, size, page, 0}, b = a;
        auto cut = vorn::utils::DataPaging(a, data, total);
        auto w = vorn::utils::PageWindow(b, total);
        ASSERT_EQ(cut.ok(), w.ok()) << total << " " << size << " " << page;
        EXPECT_EQ(a.PageSize, b.PageSize);
        EXPECT_EQ(a.CurrentPage, b.CurrentPage);
        if (!cut.ok()) {
          EXPECT_EQ(cut.error().text(), w.error().text());
          continue;
        }
        std::vector<int> fromWindow;
        // Rebuilds the page from the window: total 25, size 10, page 3 takes the indexes 20 to 24.
        for (int64_t i = w->Offset; i < std::min(total, w->Offset + w->Limit); ++i) fromWindow.push_back(data[static_cast<size_t>(i)]);
        EXPECT_EQ(*cut, fromWindow) << total << " " << size << " " << page;
      }
    }
  }
  vorn::utils::PaginationQ huge{false, INT64_MAX, 3, 0};
  EXPECT_FALSE(vorn::utils::PageWindow(huge, 5).ok());
}
