/*
 * Checks how text is repaired, reported and compared: invalid UTF-8 is replaced, a JSON decoding
 * error names the byte it met, and names match without regard to ASCII case. The first two are
 * linked, since an error message must pass through ValidUTF8 unchanged even when the input was not
 * UTF-8. The tables hold raw bytes, with explicit lengths where a NUL would otherwise end the
 * string.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/model/json.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"

namespace vorn {
namespace {

// One U+FFFD stands for each bad byte, not for each bad sequence: E0 80 AF gives three. In the
// last case EF BF BD is a valid U+FFFD and stays, E2 82 AC is the euro sign, and the cut-off F0 9F
// 98 gives three more.
TEST(StringsTest, ValidUTF8ReplacesEachStrayByte) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"张三 é 😀", "张三 é 😀"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF\xFE garbage", r + r + " garbage"},
      {"x\xC3", "x" + r},                                // cut short at the end
      {"\xC3(", r + "("},                                // a continuation byte missing
      {"\x80\xBF", r + r},                               // continuation bytes alone
      {"\xC0\xAF\xC1\xBF", r + r + r + r},               // overlong two-byte forms
      {"\xE0\x80\xAF", r + r + r},                       // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                       // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"\xF5\x80", r + r},
      {"\xEF\xBF\xBD\xE2\x82\xAC\xF0\x9F\x98", r + "€" + r + r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::ValidUTF8(in), want) << utils::Quoted(in);
}

// The offending byte is named as the code point of the same value, so FF becomes U+00FF, 'ÿ'.
// Bytes without a printable character appear as escapes, and leading spaces are skipped, so "
// 'a'" is reported at the quote.
TEST(StringsTest, DecoderNamesTheByteItStoppedAtInUTF8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFF\xFE\x00garbage", 10), "invalid character 'ÿ' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"  'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {std::string("\x01", 1), "invalid character '\\x01' looking for beginning of value"},
      {"\x0B", "invalid character '\\v' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xA0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xE9t\xE9", "invalid character 'é' looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    const auto err = model::Unmarshal<model::AlertTime>(text).error();
    EXPECT_EQ(err.text(), want) << utils::Quoted(text);
    EXPECT_EQ(utils::ValidUTF8(err.text()), err.text()) << utils::Quoted(text);
  }
}

}  // namespace
}  // namespace vorn

// Only ASCII letters fold: bytes 0x20 apart that are not letters ('@' and '`', '[' and '{') and
// bytes past ASCII stay distinct.
TEST(StringsTest, EqualFoldFoldsOnlyASCIILetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // '-' and '\r' (2D, 0D), '7' and 17, and the last bytes of é and É (A9, 89) also differ by 0x20;
  // a fold that merely masked that bit would match them.
  const Case cases[] = {
      {"hostId", "HOSTID", true}, {"ip", "Ip", true},          {"", "", true},
      {"ip", "ipx", false},       {"a@", "a`", false},         {"[x]", "{x}", false},
      {"z", "Z", true},           {"\xc3\xa9", "\xc3\x89", false}, {"a_b", "A_B", true},
      {"a-b", "a\rb", false},     {"7", "\x17", false},        {"host", "hosT", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::utils::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call shows that the order of the arguments does not matter, as with "ip" against
    // the longer "ipx".
    EXPECT_EQ(vorn::utils::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}
