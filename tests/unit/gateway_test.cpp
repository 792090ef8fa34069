/*
 * Checks the text the gateway code sends and reads, without a network. One part builds search
 * expressions and encodes them as form fields; another puts a User header into a request context
 * and decodes it; the last parses JSON envelopes into typed responses. The decoders hand back a
 * result that holds either the value or an error, so the tests look at ok() before they use the
 * value.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "server/gateway/gateway.hpp"
#include "server/http/client.hpp"
#include "server/model/json.hpp"
#include "server/utils/url.hpp"

using namespace vorn;
using namespace vorn::service;

TEST(GatewayTest, SearchExpressionDropsQuotesAndBackslashes) {
  EXPECT_EQ(SearchExpression("10.0"),
            "@{(ip ~ \"10.0\" or agentStatus ~ \"10.0\" or osInfo ~ \"10.0\" or architecture ~ \"10.0\")}");
  EXPECT_EQ(SearchExpression(""), "@{(ip ~ \"\" or agentStatus ~ \"\" or osInfo ~ \"\" or architecture ~ \"\")}");
  // Only the quotes and backslashes go, and the brackets, the tilde and the blanks stay. With no
  // quote left in it, the input cannot end the quoted literal it is placed in, so the expression
  // keeps its four terms.
  EXPECT_EQ(SearchExpression("a\"b\\c\") or (x ~ \""),
            "@{(ip ~ \"abc) or (x ~ \" or agentStatus ~ \"abc) or (x ~ \" or osInfo ~ \"abc) or (x ~ \" or "
            "architecture ~ \"abc) or (x ~ \")}");
  // Form encoding, sorted by name: blanks as '+', reserved characters escaped.
  EXPECT_EQ(utils::url::FormEncode({{"paged", "false"}, {"search", "@{(ip ~ \"a b\")}"}}),
            "paged=false&search=%40%7B%28ip+~+%22a+b%22%29%7D");
}

TEST(GatewayTest, UserHeaderDecoding) {
  struct Case {
    const char* header;
    const char* errorPrefix;  // nullptr: decodes
  } cases[] = {
      {"%7B%22userId%22%3A7%2C%22userName%22%3A%22%E5%BC%A0+%E4%B8%89%22%2C%22departmentId%22%3A3%2C"
       "%22departmentName%22%3A%22ops%22%7D",
       nullptr},
      {"{\"USERNAME\":\"bob\",\"unknown\":1,\"departmentName\":null}", nullptr},
      {"%7B%zz", "user解码失败: invalid URL escape \"%zz\""},
      {"%7", "user解码失败: invalid URL escape \"%7\""},
      {"", "反序列化user失败: unexpected end of JSON input"},
      {"<html>", "反序列化user失败: invalid character '<' looking for beginning of value"},
      {"{\"userId\":\"7\"}", "反序列化user失败: json: cannot unmarshal string into Go struct field UserInfo.userId"},
  };
  // The header passes two steps, each with its own error prefix: first the URL unescaping, then
  // the JSON decoding. An empty header gets through the first and fails in the second. Text with
  // no percent signs is taken as it is, which is why the plain JSON of the second case decodes.
  for (const auto& c : cases) {
    http::Context ctx;
    ctx.RequestHeaders.Add("User", c.header);
    auto user = GetUserInfo(ctx);
    if (!c.errorPrefix) {
      ASSERT_TRUE(user.ok()) << c.header << ": " << user.error().text();
      continue;
    }
    ASSERT_FALSE(user.ok()) << c.header;
    // rfind from position 0 can match at the start alone, so this compares the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(user.error().text().rfind(c.errorPrefix, 0), 0u) << user.error().text();
  }
  http::Context ctx;
  // The field name is in lower case here and is still found. The plus sign in the value turns into
  // the blank between the two parts of the name.
  ctx.RequestHeaders.Add("user", "%7B%22userId%22%3A7%2C%22userName%22%3A%22%E5%BC%A0+%E4%B8%89%22%7D");
  auto user = GetUserInfo(ctx);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->UserId, 7);
  EXPECT_EQ(user->UserName, "张 三");
}

TEST(GatewayTest, EnvelopeDecoding) {
  auto read = model::Unmarshal<model::HostListsResponse>(R"({"CODE":"0","message":"ok","data":{"total":2,"results":[
      {"id":1,"ip":"10.0.0.1","departmentId":3,"extra":{"a":1}},{"id":2,"IP":"10.0.0.2","version":null}]}})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  const auto& r = *read;
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Data.Total, 2);
  ASSERT_TRUE(r.Data.Results.has_value());
  ASSERT_EQ(r.Data.Results->size(), 2u);
  EXPECT_EQ((*r.Data.Results)[1].IP, "10.0.0.2") << "names match without regard to case";
  EXPECT_EQ((*r.Data.Results)[0].DepartmentId, 3);

  auto refused = model::Unmarshal<model::HostListsResponse>(R"({"code":"401","message":"token无效","data":null})");
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->Message, "token无效");
  // A null data object counts as absent and leaves Data at its defaults, so a refusal decodes
  // without an error and shows itself by its code and message.
  EXPECT_FALSE(refused->Data.Results.has_value());

  // A list that is absent or null is none; an empty one is kept apart from it.
  for (const char* text : {R"({"data":{"total":0}})", R"({"data":{"results":null}})"}) {
    auto none = model::Unmarshal<model::BatchesResponse>(text);
    ASSERT_TRUE(none.ok()) << text;
    EXPECT_FALSE(none->Data.Results.has_value()) << text;
    EXPECT_EQ(boost::json::serialize(model::ToJSONList(none->Data.Results)), "null") << text;
  }
  auto empty = model::Unmarshal<model::BatchesResponse>(R"({"data":{"results":[]}})");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  ASSERT_TRUE(empty->Data.Results.has_value());
  EXPECT_EQ(boost::json::serialize(model::ToJSONList(empty->Data.Results)), "[]");

  // Whole numbers written as doubles are taken; fractions and numbers beyond int64 are refused.
  auto wide = model::Unmarshal<model::HostListsResponse>(R"({"data":{"total":3.0,"results":[{"id":-9.2e18}]}})");
  ASSERT_TRUE(wide.ok()) << wide.error().text();
  EXPECT_EQ(wide->Data.Total, 3);
  // -9.2e18 lies just above the int64 minimum of -9223372036854775808 and is exact as a double, so
  // the conversion loses nothing.
  EXPECT_EQ(wide->Data.Results.value().at(0).HostId, -9200000000000000000);

  // Among these are a number where text is expected and an object where a list is.
  // 9223372036854775808.0 is 2^63, one more than int64 can hold, and 18446744073709551615 fits an
  // unsigned 64-bit integer but not a signed one.
  const char* bad[] = {R"({"code":0})", R"({"data":{"results":{}}})", R"({"data":{"results":[{"id":"1"}]}})",
                       R"({"data":{"total":1.5}})", R"({"data":{"total":3.77e82}})", R"({"data":{"total":-1e300}})",
                       R"({"data":{"total":9223372036854775808.0}})", R"({"data":{"total":18446744073709551615}})",
                       "<html><body>502</body></html>", ""};
  for (const char* text : bad) {
    EXPECT_FALSE(model::Unmarshal<model::HostListsResponse>(text).ok()) << text;
  }
}
