/*
 * Decides whether a text may stand bare in YAML: plainSafe rules out syntax first, then words and
 * numbers of other types, and the first hit sends the text through Quoted.
 */
#include "server/utils/yaml.hpp"

#include <cctype>
#include <string_view>

#include "server/utils/strings.hpp"

namespace vorn::utils {

namespace {

bool plainSafe(const std::string& s) {
  if (s.empty()) return false;
  static const std::string_view firstBad = "-?:,[]{}#&*!|>'\"%@`";
  if (firstBad.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A colon counts only before a blank or at the end, so a:b stays bare.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  // Texts a reader would take for another type.
  std::string lower = ToLower(s);
  static const char* words[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ".inf", "-.inf",
                                "+.inf", ".nan"};
  for (auto w : words)
    if (lower == w) return false;
  bool numeric = true;
  for (char c : s) numeric &= std::isdigit(static_cast<unsigned char>(c)) || std::string_view(".+-eExXoO_abcdefABCDEF").find(c) != std::string_view::npos;
  bool digit = false;
  for (char c : s) digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (numeric && digit) return false;
  return true;
}

}  // namespace

std::string YamlScalar(const std::string& s) {
  return plainSafe(s) ? s : Quoted(s);
}

}  // namespace vorn::utils
