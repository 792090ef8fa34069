// Small text helpers with the semantics the rest of the service relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::utils {

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Equal when ASCII letters are folded to one case; other bytes must match exactly. Inline: the
// JSON field tables call it for every member name against every key.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
std::string ToLower(std::string_view s);

// Signed 64-bit decimal integer. The error text names the input the way operators
// know it from the other services of the platform: strconv.ParseInt: parsing "x": invalid syntax
Result<int64_t> ParseInt(std::string_view s);

// s as valid UTF-8: every byte that does not belong to a well-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF included) becomes U+FFFD.
std::string ValidUTF8(std::string_view s);

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text of an errno value with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace vorn::utils
