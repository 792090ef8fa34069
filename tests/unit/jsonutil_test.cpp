/*
 * Checks the JSON writer at two levels: the functions that quote or measure one string, and those
 * that write whole values in compact or indented form. Each string case goes through all of them,
 * so a change to the escaping in one place shows up as a difference.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "server/utils/jsonutil.hpp"

namespace {

using namespace vorn::utils;
namespace json = boost::json;

// Every JSON text the service writes quotes strings the same way: the cases hold for a string
// alone, as a compact document's member name and value, and in an indented document.
TEST(JsonUtilTest, OneStringEscape) {
  struct Case {
    std::string in;
    std::string want;  // the quoted string
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"中文 ✓", R"("中文 ✓")"},
      {"\"q\" \\b", R"("\"q\" \\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& c : cases) {
    // The output starts with a character in it to show that the function appends and does not
    // overwrite.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
    std::string suffixed;
    AppendJSONString(suffixed, c.in, ":9100");
    // The suffix belongs inside the quotes, so the closing quote of the expected text is cut off
    // and put back after it: "plain text" becomes "plain text:9100".
    EXPECT_EQ(suffixed, c.want.substr(0, c.want.size() - 1) + ":9100\"") << c.in;
    EXPECT_EQ(JSONStringSize(c.in), c.want.size()) << c.in;
    EXPECT_EQ(JSONStringSize(c.in, ":9100"), suffixed.size()) << c.in;

    json::object o;
    o[c.in] = c.in;
    EXPECT_EQ(MarshalJSON(o), "{" + c.want + ":" + c.want + "}") << c.in;
    EXPECT_EQ(MarshalJSON(json::array{c.in}), "[" + c.want + "]") << c.in;
    EXPECT_EQ(MarshalIndent(o, "\t"), "{\n\t" + c.want + ": " + c.want + "\n}") << c.in;
  }
}

TEST(JsonUtilTest, Documents) {
  struct Case {
    const char* in;
    const char* compact;
    const char* indented;
  } cases[] = {
      {"null", "null", "null"},
      {"[]", "[]", "[]"},
      {"[0,-9223372036854775808,9223372036854775807]", "[0,-9223372036854775808,9223372036854775807]",
       "[\n  0,\n  -9223372036854775808,\n  9223372036854775807\n]"},
      {"{}", "{}", "{}"},
      {R"({"b":1,"a":[true,false,null,-2,1.5,1e300,18446744073709551615]})",
       R"({"b":1,"a":[true,false,null,-2,1.5E0,1E300,18446744073709551615]})",
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    false,\n    null,\n    -2,\n    1.5E0,\n    1E300,\n"
       "    18446744073709551615\n  ]\n}"},
      {R"([{"x":{}},[[]]])", R"([{"x":{}},[[]]])", "[\n  {\n    \"x\": {}\n  },\n  [\n    []\n  ]\n]"},
  };
  // Empty arrays and objects stay on one line even when indented. The largest unsigned 64-bit
  // number keeps all its digits, and member order is that of the input, b before a.
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    EXPECT_EQ(MarshalJSON(v), c.compact) << c.in;
    EXPECT_EQ(MarshalIndent(v, "  "), c.indented) << c.in;
  }
}

}  // namespace
