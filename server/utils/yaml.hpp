// YAML scalars as this service writes them.
#pragma once

#include <string>

namespace vorn::utils {

// A text as a YAML scalar: bare when a reader takes it back as the same text, double-quoted
// with escapes otherwise (blanks at either end, indicators, ": ", " #", control characters,
// words and numbers that would read as another type).
std::string YamlScalar(const std::string& s);

}  // namespace vorn::utils
