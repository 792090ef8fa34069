/*
 * Trims, splits, lower-cases and parses text, repairs UTF-8 and formats messages. The functions
 * share no state. TrimSpace returns a view into its argument, so the caller's text must outlive
 * the result, while the others return values of their own. A bad number comes back as an error
 * Result, bad UTF-8 as replacement characters.
 */
#include "server/utils/strings.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn::utils {

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" at "," gives "a", "" and "b", and an empty text gives one empty
// piece. An empty separator would match at every position without advancing, so the text then
// comes back whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading minus but no plus, so one plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  if (digits.empty() || digits.front() == '+') {
    return Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": value out of range");
  }
  // from_chars stops at the first character that is no digit and still reports success; comparing
  // ptr with the end is what rejects "12x".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Error("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length of the sequence c starts and the range of its second byte (RFC 3629).
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // n is still 0 for a byte that cannot start a sequence, such as a stray continuation byte.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes after it are examined afresh: a cut-off E2 82
      // becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call uses up ap, so the writing call needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating null; room is made for it here and cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string ErrnoText(int err) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so only msg is read.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string out(msg ? msg : "unknown error");
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace vorn::utils
