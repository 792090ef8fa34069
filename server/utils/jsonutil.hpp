// JSON text as the service writes it: compact or tab-indented, with <, > and & escaped.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace vorn::utils {

// Compact JSON; <, > and & inside texts become \u003c, \u003e and \u0026.
std::string MarshalJSON(const boost::json::value& v);
// One indent per level, members in their insertion order, a blank after each colon.
std::string MarshalIndent(const boost::json::value& v, const std::string& indent);

}  // namespace vorn::utils
