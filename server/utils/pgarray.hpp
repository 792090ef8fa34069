// Reading PostgreSQL's text form of a one-dimensional array ({a,"b c",NULL}).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::utils {

// Appends the elements of a one-dimensional array literal to out, as views into the literal,
// or into scratch for quoted elements with escapes. scratch is reserved to the literal's size
// here, so its views stay valid while scratch is neither changed nor destroyed. A NULL element
// is an empty view. Returns false (out then holds what was read so far) for text that is not
// such a literal.
inline bool ParsePgArray(std::string_view lit, std::vector<std::string_view>& out, std::string& scratch) {
  scratch.clear();
  scratch.reserve(lit.size());
  if (lit.size() < 2 || lit.front() != '{' || lit.back() != '}') return false;
  size_t i = 1;
  const size_t end = lit.size() - 1;
  if (i == end) return true;  // {}
  while (true) {
    if (i >= end) return false;
    if (lit[i] == '"') {
      ++i;
      size_t run = i;
      bool escaped = false;
      size_t from = scratch.size();
      while (i < end && lit[i] != '"') {
        if (lit[i] == '\\') {
          if (i + 1 >= end) return false;
          scratch.append(lit.substr(run, i - run));
          escaped = true;
          run = ++i;  // the escaped character starts the next run
        }
        ++i;
      }
      if (i >= end) return false;
      if (escaped) {
        scratch.append(lit.substr(run, i - run));
        out.push_back(std::string_view(scratch).substr(from));
      } else {
        out.push_back(lit.substr(run, i - run));
      }
      ++i;  // closing quote
    } else {
      size_t start = i;
      while (i < end && lit[i] != ',') {
        if (lit[i] == '{' || lit[i] == '}' || lit[i] == '"' || lit[i] == '\\') return false;
        ++i;
      }
      std::string_view item = lit.substr(start, i - start);
      if (item.empty()) return false;
      out.push_back(item == "NULL" ? std::string_view() : item);
    }
    if (i == end) return true;
    if (lit[i] != ',') return false;
    ++i;
  }
}

}  // namespace vorn::utils
