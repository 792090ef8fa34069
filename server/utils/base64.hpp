// Standard base64 (RFC 4648 alphabet, padded), decoded strictly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::utils {

struct Base64Result {
  std::string Bytes;   // what was decoded before any fault
  bool Ok = true;
  size_t BadAt = 0;    // the offset of the first byte that does not fit, when !Ok
  // "illegal base64 data at input byte N"
  std::string Error() const { return "illegal base64 data at input byte " + std::to_string(BadAt); }
};

// Decodes padded standard base64. A character outside the alphabet, padding in the wrong place
// or a length that is not a whole number of quanta is a fault at its offset; the complete
// groups before it are kept.
inline Base64Result DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Base64Result r;
  r.Bytes.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    int v[4] = {0, 0, 0, 0};
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      size_t at = i + static_cast<size_t>(k);
      if (at >= in.size()) {
        r.Ok = false;
        r.BadAt = in.size();
        return r;
      }
      char c = in[at];
      if (c == '=' && k >= 2) {
        // Padding only at the end of the last quantum: "x=" needs "==" when it starts at k == 2.
        if (k == 2 && (at + 1 >= in.size() || in[at + 1] != '=')) {
          r.Ok = false;
          r.BadAt = at + 1 >= in.size() ? in.size() : at;
          return r;
        }
        pads = 4 - k;
        if (i + 4 != in.size()) {
          r.Ok = false;
          r.BadAt = i + 4;
          return r;
        }
        break;
      }
      v[k] = value(c);
      if (v[k] < 0) {
        r.Ok = false;
        r.BadAt = at;
        return r;
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    r.Bytes.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pads < 2) r.Bytes.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pads < 1) r.Bytes.push_back(static_cast<char>(n & 0xff));
    i += 4;
  }
  return r;
}

inline std::string EncodeBase64(std::string_view in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vorn::utils
