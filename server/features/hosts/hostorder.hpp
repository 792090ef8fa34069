// The order of host addresses in lists: by the four dotted parts as numbers, so that 10.0.0.9
// comes before 10.0.0.10.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::hosts {

// The sort key of an address: each of the first four dot-separated parts read as
// value*10 + (c - '0') for its characters, without checking they are digits; missing parts
// count as 0. Texts that are not dotted quads (IPv6 addresses, names) thus still get a fixed
// order.
inline std::array<int64_t, 4> ipKey(std::string_view s) {
  std::array<int64_t, 4> key{};
  size_t start = 0;
  for (int i = 0; i < 4 && start <= s.size(); ++i) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    uint64_t v = 0;  // wraps instead of overflowing on long parts
    for (size_t j = start; j < end; ++j) v = v * 10 + static_cast<uint64_t>(static_cast<int64_t>(s[j]) - '0');
    key[i] = static_cast<int64_t>(v);
    start = end + 1;
  }
  return key;
}

// -1, 0 or 1, by the addresses' keys.
inline int compareIP(std::string_view a, std::string_view b) {
  const auto x = ipKey(a), y = ipKey(b);
  return x < y ? -1 : (y < x ? 1 : 0);
}

// Sorts items by compareIP of their addresses (ipOf(item)), each address's key read once. The
// items end in the order std::sort with compareIP would give them.
template <class T, class IpOf>
void sortByIP(std::vector<T>& items, IpOf ipOf) {
  std::vector<std::pair<std::array<int64_t, 4>, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(ipKey(ipOf(items[i])), i);
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keyed) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

inline void sortByIP(std::vector<std::string>& ips) {
  sortByIP(ips, [](const std::string& ip) -> std::string_view { return ip; });
}

}  // namespace vorn::hosts
