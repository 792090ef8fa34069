/*
 * Rewrites text byte by byte so that it survives inside another language's syntax. Escaped does
 * the backslash work for both Quoted and PromQLQuoted, which differ in the quote character and in
 * whether the quotes are added. YamlScalar asks plainSafe whether the text can stand bare and
 * falls back to Quoted. ShellWord and HTMLEscape follow rules of their own, and no state is kept
 * between calls.
 */
#include "server/utils/escape.hpp"

#include <cctype>

#include "server/utils/strings.hpp"

namespace vorn::utils {

std::string Escaped(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(quote);
        } else if (c < 0x20 || c == 0x7f) {
          // Two hex digits, high half first: byte 0x1b becomes \x1b.
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string Quoted(std::string_view s) { return '"' + Escaped(s, '"') + '"'; }

// Adds no surrounding quotes; the caller writes the single quotes around the result.
std::string PromQLQuoted(std::string_view v) { return Escaped(v, '\''); }

std::string ShellWord(std::string_view s) {
  // An empty text is not plain: it must come out as '' or the shell would see no word at all.
  bool plain = !s.empty();
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@%,=").find(c) != std::string_view::npos)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Errs towards false, which costs only a pair of quotes. The empty check must come first, since
// front and back need a character.
bool plainSafe(const std::string& s) {
  if (s.empty()) return false;
  static const std::string_view firstBad = "-?:,[]{}#&*!|>'\"%@`";
  if (firstBad.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  // Texts a reader would take for another type.
  std::string lower = ToLower(s);
  static const char* words[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ".inf", "-.inf",
                                "+.inf", ".nan"};
  for (auto w : words)
    if (lower == w) return false;
  // Looks like a number when every character could belong to one and at least one is a digit:
  // "1e5" and "2024-01-02" get quoted, "cafe" stays bare.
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
