// The order of host addresses in lists: by the four dotted parts as numbers, so that 10.0.0.9
// comes before 10.0.0.10.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::service {

// -1, 0 or 1. Each of the first four dot-separated parts is read as value*10 + (c - '0') for its
// characters, without checking they are digits; missing parts count as 0. Texts that are not
// dotted quads (IPv6 addresses, names) thus still get a fixed, total order.
inline int compareIP(std::string_view a, std::string_view b) {
  auto part = [](std::string_view s, int index) -> int64_t {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
      size_t dot = s.find('.', start);
      if (dot == std::string_view::npos) return 0;
      start = dot + 1;
    }
    size_t end = s.find('.', start);
    std::string_view p = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    uint64_t v = 0;  // wraps instead of overflowing on long parts
    for (char c : p) v = v * 10 + static_cast<uint64_t>(static_cast<int64_t>(c) - '0');
    return static_cast<int64_t>(v);
  };
  for (int i = 0; i < 4; ++i) {
    int64_t x = part(a, i), y = part(b, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace vorn::service
