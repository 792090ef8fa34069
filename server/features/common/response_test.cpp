/*
 * Checks the answer envelopes against complete expected bodies. A table pairs a call of the answer
 * functions with the exact JSON text, and one loop runs each case and compares body, status and
 * content type.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>

#include "server/features/common/response.hpp"

namespace {

using namespace vorn;
namespace json = boost::json;

TEST(ResponseTest, EnvelopesAreWrittenByteForByte) {
  utils::PaginationQ q;
  q.CurrentPage = 2;
  q.PageSize = 10;
  // b stands before a, so a writer that sorted the members of the data would fail the case.
  const json::value nested = json::parse(R"({"b":[1,"x"],"a":{"c":null}})");
  struct Case {
    const char* name;
    std::function<void(http::Context&)> answer;
    std::string want;
  } cases[] = {
      {"success with null data", [](http::Context& c) { response::Success(c, nullptr, "ok"); },
       R"({"code":200,"data":null,"msg":"ok"})"},
      {"success keeps the data's member order",
       [&](http::Context& c) { response::Success(c, nested, "查询成功"); },
       R"({"code":200,"data":{"b":[1,"x"],"a":{"c":null}},"msg":"查询成功"})"},
      {"fail escapes the message", [](http::Context& c) { response::Fail(c, json::array{}, "a<b>&\"c\"\n"); },
       R"({"code":400,"data":[],"msg":"a\u003cb\u003e\u0026\"c\"\n"})"},
      {"fail with an empty message", [](http::Context& c) { response::Fail(c, nullptr, ""); },
       R"({"code":400,"data":null,"msg":""})"},
      {"pagination", [&](http::Context& c) { response::DataPagination(c, json::array{1, 2}, 12, q); },
       R"({"code":200,"data":[1,2],"ok":true,"page":2,"size":10,"total":12})"},
      {"pagination of nothing", [](http::Context& c) { response::DataPagination(c, nullptr, 0, utils::PaginationQ{}); },
       R"({"code":200,"data":null,"ok":true,"page":0,"size":0,"total":0})"},
  };
  for (const auto& c : cases) {
    // A new context for each case, so that no body or header of an earlier answer can satisfy a
    // later check.
    http::Context ctx;
    c.answer(ctx);
    EXPECT_EQ(ctx.ResponseBody, c.want) << c.name;
    // Holds for the failures too: their 400 stands only in the body's code member.
    EXPECT_EQ(ctx.Status, 200) << c.name;
    EXPECT_EQ(ctx.ResponseHeaders.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
}

}  // namespace
