/*
 * Tests a cursor that walks a PostgreSQL array literal one element at a time. Next returns false
 * both at the closing brace and on malformed text, so Failed has to be asked afterwards to tell
 * the two apart.
 */
#include "server/utils/pgarray.hpp"

#include <gtest/gtest.h>

#include <vector>

using vorn::utils::PgArrayCursor;

namespace {
// The elements of lit, copied as they come (each view lives only until the next element).
bool readAll(std::string_view lit, std::vector<std::string>& out) {
  PgArrayCursor c(lit);
  std::string_view item;
  while (c.Next(item)) out.emplace_back(item);
  return !c.Failed();
}
}  // namespace

// A bare upper-case NULL gives an empty element, while the quoted and the lower-case forms stay
// text. Inside quotes, commas and braces are plain characters and a backslash takes the next
// character as it is.
TEST(PgArrayTest, Literals) {
  struct Case {
    std::string lit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{10.0.0.1}", {"10.0.0.1"}},
      {"{10.0.0.1,10.0.0.2,10.0.0.3}", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"{\"\",x}", {"", "x"}},
      {"{NULL,\"NULL\",null}", {"", "NULL", "null"}},
      {"{\"a,b\",\"{c}\",\"d e\"}", {"a,b", "{c}", "d e"}},
      {R"({"q\"uote","back\\slash","\\","\"\""})", {"q\"uote", "back\\slash", "\\", "\"\""}},
      {R"({"a\\b",plain,"c\"d",e})", {"a\\b", "plain", "c\"d", "e"}},
      {"{张三,\"运维 部\"}", {"张三", "运维 部"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(readAll(c.lit, got)) << c.lit;
    EXPECT_EQ(got, c.want) << c.lit;
  }
}

TEST(PgArrayTest, RejectsWhatIsNoArray) {
  // In the last sample the backslash takes the quote, so the string never closes. Nested arrays
  // are refused as well.
  for (const char* bad : {"", "{", "}", "x", "{a", "{a,}", "{,a}", "{\"a}", "{\"a\"b}", "{a\"b}", "{{a}}", "{\"a\\\"}"}) {
    std::vector<std::string> got;
    EXPECT_FALSE(readAll(bad, got)) << bad;
  }
}

// Once at the end or failed, the cursor stays there.
TEST(PgArrayTest, StaysAtTheEnd) {
  PgArrayCursor done("{a}");
  std::string_view item;
  ASSERT_TRUE(done.Next(item));
  EXPECT_FALSE(done.Next(item));
  EXPECT_FALSE(done.Next(item));
  EXPECT_FALSE(done.Failed());
  // Elements before the bad spot are still handed out: a arrives first, and the missing element
  // after the comma shows at the next call.
  PgArrayCursor bad("{a,}");
  ASSERT_TRUE(bad.Next(item));
  EXPECT_FALSE(bad.Next(item));
  EXPECT_TRUE(bad.Failed());
  EXPECT_FALSE(bad.Next(item));
  EXPECT_TRUE(bad.Failed());
}
