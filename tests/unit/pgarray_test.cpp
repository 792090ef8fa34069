#include "server/utils/pgarray.hpp"

#include <gtest/gtest.h>

using vorn::utils::ParsePgArray;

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
      {"{张三,\"运维 部\"}", {"张三", "运维 部"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    std::string scratch;
    ASSERT_TRUE(ParsePgArray(c.lit, got, scratch)) << c.lit;
    // Compared after the whole literal is read: views into scratch must survive later elements.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.lit;
  }
}

TEST(PgArrayTest, RejectsWhatIsNoArray) {
  for (const char* bad : {"", "{", "}", "x", "{a", "{a,}", "{,a}", "{\"a}", "{\"a\"b}", "{a\"b}", "{{a}}", "{\"a\\\"}"}) {
    std::vector<std::string_view> got;
    std::string scratch;
    EXPECT_FALSE(ParsePgArray(bad, got, scratch)) << bad;
  }
}
