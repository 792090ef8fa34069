// Cutting lists into pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::utils {

struct PaginationQ {
  bool Ok = false;          // ok
  int64_t PageSize = 0;     // size
  int64_t CurrentPage = 0;  // page
  int64_t Total = 0;        // total
};

// One page of a list and the count of the whole list.
template <class T>
struct Page {
  std::vector<T> Rows;
  int64_t Total = 0;
};

inline constexpr const char* kPageOutOfRange = "页码超出";
inline constexpr const char* kPageReadError = "读取错误";

// Where a page lies in a list of total entries: the first entry, the entries up to the page's
// end (Limit), and whether the list ends before that (ToEnd). Fills in the defaults (size 10,
// page 1) in q; a page that starts past the end is an error.
struct PageBounds {
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool ToEnd = false;
};

inline Result<PageBounds> PageWindow(PaginationQ& q, int64_t total) {
  if (q.PageSize <= 0) q.PageSize = 10;
  if (q.CurrentPage <= 0) q.CurrentPage = 1;
  if (total == 0) q.Total = 0;
  int64_t offset = 0, end = 0;
  if (__builtin_mul_overflow(q.PageSize, q.CurrentPage - 1, &offset)) return Error(kPageReadError);
  if (total < offset) return Error(kPageOutOfRange);
  if (__builtin_mul_overflow(q.CurrentPage, q.PageSize, &end)) return Error(kPageReadError);
  if (total < end) return PageBounds{offset, end - offset, true};
  if (end < offset) return Error(kPageReadError);
  return PageBounds{offset, end - offset, false};
}

// One page of data. Fills in the defaults (size 10, page 1) in q. Positions are bounded by the
// list's own length, so a total larger than the list never reads past its end.
template <class T>
Result<std::vector<T>> DataPaging(PaginationQ& q, const std::vector<T>& data, int64_t total) {
  auto w = PageWindow(q, total);
  if (!w) return w.error();
  const int64_t len = static_cast<int64_t>(data.size());
  auto clamp = [len](int64_t v) { return std::clamp<int64_t>(v, 0, len); };
  const int64_t from = clamp(w->Offset);
  if (w->ToEnd) return std::vector<T>(data.begin() + from, data.end());
  return std::vector<T>(data.begin() + from, data.begin() + std::max(from, clamp(w->Offset + w->Limit)));
}

}  // namespace vorn::utils
