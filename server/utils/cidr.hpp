// Address ranges written in CIDR notation ("127.0.0.0/8", "::1/128", or a bare address for one
// host), and whether an address lies in one of them.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::utils {

// Turns range texts into fixed-size byte form once, then compares addresses against them byte by
// byte. Parse sends each item through parseRange, which relies on the same parseAddress that
// Contains uses, so both sides of a comparison share one form: IPv4 in the first four bytes with
// v6 false, IPv6 in all sixteen. Contains scans the stored ranges in order and stops at the first
// match.
class CidrList {
 public:
  // Every item must parse; the error names the first that does not.
  static Result<CidrList> Parse(const std::vector<std::string>& items) {
    CidrList out;
    for (const auto& item : items) {
      auto range = parseRange(item);
      if (!range) return vorn::Error("invalid CIDR \"" + item + "\"");
      out.ranges_.push_back(*range);
    }
    return out;
  }

  // An IPv4 address written as IPv4-mapped IPv6 ("::ffff:127.0.0.1") is judged as IPv4.
  bool Contains(std::string_view address) const {
    auto a = parseAddress(std::string(address));
    // Text that is no address lies in no range: the answer is false, not an error.
    if (!a) return false;
    // The family is compared first because an IPv4 address fills only four bytes and could
    // otherwise match the start of an IPv6 range.
    for (const auto& r : ranges_)
      if (r.v6 == a->v6 && matches(r.net, a->bytes, r.bits)) return true;
    return false;
  }

  bool Empty() const { return ranges_.empty(); }

 private:
  struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
  };
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> net{};
    int bits = 0;
  };

  static std::optional<Address> parseAddress(const std::string& text) {
    Address a;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      std::memcpy(a.bytes.data(), &v4, 4);
      return a;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&v6, mapped, 12) == 0) {
      std::memcpy(a.bytes.data(), reinterpret_cast<const uint8_t*>(&v6) + 12, 4);
      return a;
    }
    a.v6 = true;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }

  static std::optional<Range> parseRange(std::string_view item) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const size_t slash = item.find('/');
    auto addr = parseAddress(std::string(item.substr(0, slash)));
    if (!addr) return std::nullopt;
    Range r;
    r.v6 = addr->v6;
    r.net = addr->bytes;
    const int max = r.v6 ? 128 : 32;
    r.bits = max;
    if (slash != std::string_view::npos) {
      std::string_view len = item.substr(slash + 1);
      if (len.empty() || len.size() > 3) return std::nullopt;
      int bits = 0;
      for (char c : len) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
      }
      if (bits > max) return std::nullopt;
      r.bits = bits;
    }
    return r;
  }

  static bool matches(const std::array<uint8_t, 16>& net, const std::array<uint8_t, 16>& a, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i)
      if (net[static_cast<size_t>(i)] != a[static_cast<size_t>(i)]) return false;
    // Leaving here keeps a /128 from reading a seventeenth byte, and lets a /0 match its whole
    // family.
    if (bits == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (net[static_cast<size_t>(i)] & mask) == (a[static_cast<size_t>(i)] & mask);
  }

  std::vector<Range> ranges_;
};

// The ranges the operators' routes answer when nothing else is set: this host only.
inline const std::vector<std::string>& LoopbackRanges() {
  static const std::vector<std::string> ranges = {"127.0.0.0/8", "::1/128"};
  return ranges;
}

}  // namespace vorn::utils
