#include <gtest/gtest.h>

#include "server/utils/url.hpp"
#include "server/model/json.hpp"

namespace {

using vorn::model::FromForm;

TEST(FormBinding, RuleFieldsByTheirKeys) {
  auto form = vorn::utils::url::ParseForm(
      "alertName=cpu+high&desc=%E9%AB%98&id=42&threshold=80.5&alertTargets=1&AlertName=ignored&unknown=x&"
      "alertName=second&userId=");
  vorn::model::Rule r;
  r.UserId = 9;
  ASSERT_FALSE(FromForm(form, r));
  EXPECT_EQ(r.AlertName, "cpu high");  // a scalar takes the first value; keys match exactly
  EXPECT_EQ(r.CustomDesc, "高");
  EXPECT_EQ(r.ID, 42);
  EXPECT_EQ(r.AlarmThreshold, "80.5");
  EXPECT_TRUE(r.AlertTargets.empty()) << "a form cannot carry a list of records";
  EXPECT_EQ(r.UserId, 9) << "an empty value leaves the field as it is";
}

TEST(FormBinding, NumbersMustBeWholeDecimals) {
  for (const char* bad : {"id=seven", "id=4x", "id=1.5", "id=99999999999999999999", "id=+"}) {
    vorn::model::Rule r;
    auto err = FromForm(vorn::utils::url::ParseForm(bad), r);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.text().find("Rule.id"), std::string::npos) << err.text();
  }
  vorn::model::Rule r;
  ASSERT_FALSE(FromForm(vorn::utils::url::ParseForm("id=-3"), r));
  EXPECT_EQ(r.ID, -3);
}

TEST(FormBinding, ListsOfNumbersTakeEveryValue) {
  vorn::model::MonitorOptRequest req;
  ASSERT_FALSE(FromForm(vorn::utils::url::ParseForm("hostIds=3&webIp=10.0.0.1%3A80&hostIds=1"), req));
  EXPECT_EQ(req.HostIds, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(req.WebIP, "10.0.0.1:80");
  EXPECT_TRUE(FromForm(vorn::utils::url::ParseForm("hostIds=3&hostIds=x"), req));
}

}  // namespace
