/*
 * Checks how a form body becomes a typed record: ParseForm splits and unescapes the text, then
 * FromForm builds a new record from the fields, or DecodeForm writes them into one that already
 * holds values.
 */
#include <gtest/gtest.h>

#include "server/utils/url.hpp"
#include "server/model/decoders.hpp"
#include "server/model/json.hpp"

namespace {

using vorn::model::FromForm;

TEST(FormBinding, RuleFieldsByTheirKeys) {
  auto form = vorn::utils::url::ParseForm(
      "alertName=cpu+high&desc=%E9%AB%98&id=42&threshold=80.5&alertTargets=1&AlertName=ignored&unknown=x&"
      "alertName=second&userId=");
  auto read = FromForm<vorn::model::Rule>(form);
  ASSERT_TRUE(read.ok()) << read.error().text();
  const auto& r = *read;
  EXPECT_EQ(r.AlertName, "cpu high");  // a scalar takes the first value; keys match exactly
  EXPECT_EQ(r.CustomDesc, "高");
  EXPECT_EQ(r.ID, 42);
  EXPECT_EQ(r.AlarmThreshold, "80.5");
  EXPECT_TRUE(r.AlertTargets.empty()) << "a form cannot carry a list of records";
  vorn::model::Rule given;
  given.UserId = 9;
  // The form ends in a bare userId=, and decoding into a filled record shows that the blank is
  // skipped and not read as 0, which a fresh record could not tell apart.
  ASSERT_TRUE(vorn::model::DecodeForm(form, given).ok());
  EXPECT_EQ(given.UserId, 9) << "an empty value leaves the field as it is";
}

TEST(FormBinding, NumbersMustBeWholeDecimals) {
  // The long number has twenty digits and passes the int64 limit of 9223372036854775807. In a form
  // a plus sign stands for a blank, so the last case is a value of one space, which is refused
  // where an empty value would be skipped.
  for (const char* bad : {"id=seven", "id=4x", "id=1.5", "id=99999999999999999999", "id=+"}) {
    auto r = FromForm<vorn::model::Rule>(vorn::utils::url::ParseForm(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("Rule.id"), std::string::npos) << r.error().text();
  }
  auto r = FromForm<vorn::model::Rule>(vorn::utils::url::ParseForm("id=-3"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ID, -3);
}

TEST(FormBinding, ListsOfNumbersTakeEveryValue) {
  using vorn::model::MonitorOptRequest;
  auto req = FromForm<MonitorOptRequest>(vorn::utils::url::ParseForm("hostIds=3&webIp=10.0.0.1%3A80&hostIds=1"));
  ASSERT_TRUE(req.ok()) << req.error().text();
  EXPECT_EQ(req->HostIds, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(req->WebIP, "10.0.0.1:80");
  EXPECT_FALSE(FromForm<MonitorOptRequest>(vorn::utils::url::ParseForm("hostIds=3&hostIds=x")).ok());
}

}  // namespace
