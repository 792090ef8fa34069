// JSON text as the service writes it: compact or tab-indented, with <, > and & escaped. Every
// JSON text the service writes quotes its strings with AppendJSONString.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace vorn::utils {

// Appends s followed by suffix as a JSON string: the quote and the backslash escaped, \n, \r
// and \t as such, the other control characters, <, > and & as \u00XX (lower-case hex); all
// other bytes, UTF-8 text included, as they are.
void AppendJSONString(std::string& out, std::string_view s, std::string_view suffix = {});
// The bytes AppendJSONString appends for s and suffix.
size_t JSONStringSize(std::string_view s, std::string_view suffix = {});

// Compact JSON; <, > and & inside texts become \u003c, \u003e and \u0026.
std::string MarshalJSON(const boost::json::value& v);
// One indent per level, members in their insertion order, a blank after each colon.
std::string MarshalIndent(const boost::json::value& v, const std::string& indent);

}  // namespace vorn::utils
