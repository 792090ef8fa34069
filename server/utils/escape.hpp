// Texts escaped for the languages the service writes: quoted strings (log values, YAML
// double-quoted scalars), YAML scalars, PromQL string literals, shell words and HTML. One
// escaper per language; URLs are server/utils/url.hpp's, JSON documents jsonutil's.
#pragma once

#include <string>
#include <string_view>

namespace vorn::utils {

// s with the quote character, \ and control characters escaped (\n, \r, \t, \xNN); other
// bytes, UTF-8 text included, as they are.
std::string Escaped(std::string_view s, char quote);

// The text in double quotes with ", \ and control characters escaped (\n, \r, \t, \xNN);
// other bytes, UTF-8 text included, as they are. The form of log values, YAML double-quoted
// scalars and the texts quoted in error messages alike.
std::string Quoted(std::string_view s);

// A text as a YAML scalar: bare when a reader takes it back as the same text, double-quoted
// with escapes otherwise (blanks at either end, indicators, ": ", " #", control characters,
// words and numbers that would read as another type).
std::string YamlScalar(const std::string& s);

// A text as the inside of a single-quoted PromQL string literal: backslash, quote and control
// characters escaped.
std::string PromQLQuoted(std::string_view v);

// A text as one word of a POSIX shell command: unchanged when made of letters, digits and
// /._-+:@%,= only, in single quotes otherwise (a quote inside written as '\'').
std::string ShellWord(std::string_view s);

// A text for HTML: &, <, >, " and ' as character references.
std::string HTMLEscape(std::string_view s);

}  // namespace vorn::utils
