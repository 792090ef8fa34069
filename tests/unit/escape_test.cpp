/*
 * Fixes the exact output of five functions that escape text for different targets: quoted
 * messages, PromQL literals, shell words, HTML and YAML. UTF-8 letters come through unaltered in
 * all of them, though a shell word holding them is quoted.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/utils/escape.hpp"

namespace {

using namespace vorn::utils;

// Control bytes without a short form become \x and two hex digits.
TEST(EscapeTest, Quoted) {
  EXPECT_EQ(Quoted(""), "\"\"");
  EXPECT_EQ(Quoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(Quoted("l1\nl2\r\t\x01\x7f"), "\"l1\\nl2\\r\\t\\x01\\x7f\"");
  EXPECT_EQ(Quoted("张三 'x'"), "\"张三 'x'\"") << "UTF-8 and the other quote as they are";
}

// Unlike Quoted, this returns only the inside of the literal; the caller adds the single quotes.
TEST(EscapeTest, PromQLQuoted) {
  EXPECT_EQ(PromQLQuoted("ops"), "ops");
  EXPECT_EQ(PromQLQuoted("o'ps\\x"), "o\\'ps\\\\x");
  EXPECT_EQ(PromQLQuoted("a\"b"), "a\"b") << "the double quote needs no escape in a single-quoted literal";
  EXPECT_EQ(PromQLQuoted("a\nb\tc\x01"), "a\\nb\\tc\\x01");
  EXPECT_EQ(PromQLQuoted("张三"), "张三");
}

// Within single quotes a quote cannot be escaped, so it's closes them, adds \' and opens them
// again.
TEST(EscapeTest, ShellWord) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/etc/prometheus/node_rules.yaml", "/etc/prometheus/node_rules.yaml"},
      {"a-b_c.d+e:f@g%h,i=j", "a-b_c.d+e:f@g%h,i=j"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(id);`x`|&>*?~#!\"\\", "'$(id);`x`|&>*?~#!\"\\'"},
      {"路径", "'路径'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.in), c.want) << c.in;
}

TEST(EscapeTest, HTMLEscape) {
  EXPECT_EQ(HTMLEscape("/a?b=1&c=<x>\"y\"'z'"), "/a?b=1&amp;c=&lt;x&gt;&#34;y&#34;&#39;z&#39;");
  EXPECT_EQ(HTMLEscape("张三 %20"), "张三 %20");
  EXPECT_EQ(HTMLEscape(""), "");
}

// Quotes appear where plain text would change meaning: yes, Null and 80 would lose their string
// type, and " #" would begin a comment, while a#b does not.
TEST(EscapeTest, YamlScalar) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"张三", "张三"},
      {"", "\"\""},
      {" lead", "\" lead\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a#b", "a#b"},
      {"-x", "\"-x\""},
      {"yes", "\"yes\""},
      {"Null", "\"Null\""},
      {"80", "\"80\""},
      {"0x1F", "\"0x1F\""},
      {"v1.2.3", "v1.2.3"},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(YamlScalar(c.in), c.want) << c.in;
}

}  // namespace
