/*
 * Writes a Boost.JSON value as text by walking it recursively and appending to one output string.
 * MarshalJSON and MarshalIndent each start their own walker, and both walkers hand keys to
 * AppendJSONString and leaves to writeScalar, so escaping and number format are the same in either
 * layout. The kEscaped table decides which bytes need an escape, for AppendJSONString and
 * JSONStringSize alike.
 */
#include "server/utils/jsonutil.hpp"

#include <boost/json.hpp>

#include <array>
#include <charconv>

namespace vorn::utils {
namespace {

// The bytes a JSON string escapes: controls, the quote, the backslash, and <, > and &.
constexpr auto kEscaped = [] {
  // One entry for each value of an unsigned char, so a byte can index the table without a range
  // check; it is filled at compile time.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// A scalar: a text quoted, integers in decimal, other numbers as the serializer writes them.
void writeScalar(const boost::json::value& v, std::string& out) {
  auto decimal = [&out](auto n) {
    // The longest 64-bit integer takes 20 characters, so to_chars always has room and its end
    // pointer can be used unchecked.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  switch (v.kind()) {
    case boost::json::kind::string: AppendJSONString(out, v.get_string()); return;
    case boost::json::kind::int64: decimal(v.get_int64()); return;
    case boost::json::kind::uint64: decimal(v.get_uint64()); return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::null: out += "null"; return;
    // Doubles end up here; objects and arrays do not, because both walkers handle them before
    // calling this.
    default: out += boost::json::serialize(v);
  }
}

void writeCompact(const boost::json::value& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, kv.key());
      out.push_back(':');
      writeCompact(kv.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      writeCompact(e, out);
    }
    out.push_back(']');
  } else {
    writeScalar(v, out);
  }
}

// depth is the level of the line the value starts on: members go one level deeper and the closing
// bracket returns to depth. With a tab as indent, the 1 in {"a":[1]} is written after two tabs and
// its ] after one.
void writeIndent(const boost::json::value& v, const std::string& indent, int depth, std::string& out) {
  auto pad = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out += indent;
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Without this an empty object would be split over two lines by the pad before its closing
    // brace.
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      pad(depth + 1);
      AppendJSONString(out, kv.key());
      out += ": ";
      writeIndent(kv.value(), indent, depth + 1, out);
    }
    pad(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      pad(depth + 1);
      writeIndent(e, indent, depth + 1, out);
    }
    pad(depth);
    out.push_back(']');
  } else {
    writeScalar(v, out);
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, std::string_view suffix) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // run marks the first byte not yet copied. For a<b, the "a" is copied on reaching <, run moves
  // to "b", the escape is added, and the append after the loop brings the "b".
  const char* run = p;
  // Runs of bytes that need no escape are copied in one piece.
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscaped[c]) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  // The suffix is copied without escaping, so it must hold no byte that kEscaped marks.
  out.append(suffix);
  out.push_back('"');
}

// Must stay in step with AppendJSONString: a new short escape there needs its case here too.
size_t JSONStringSize(std::string_view s, std::string_view suffix) {
  size_t n = s.size() + suffix.size() + 2;
  for (unsigned char c : s) {
    if (!kEscaped[c]) continue;
    n += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
  }
  return n;
}

std::string MarshalJSON(const boost::json::value& v) {
  std::string out;
  writeCompact(v, out);
  return out;
}

std::string MarshalIndent(const boost::json::value& v, const std::string& indent) {
  std::string out;
  writeIndent(v, indent, 0, out);
  return out;
}

}  // namespace vorn::utils
