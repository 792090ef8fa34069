/*
 * Pins the JSON text of the answer records. Each record is turned into a value by ToJSON or
 * ToJSONList, printed by MarshalJSON and compared as a whole string, so a change in member order,
 * escaping or null handling fails here.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/model/answers.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"

using namespace vorn;

// The documents of the answers, byte for byte: members in their order, null apart from [].
TEST(AnswersTest, Documents) {
  // The name holds a "<" so that the escape can be checked at the end. The alert's own text comes
  // from the code under test, so the AlertStateLists case proves the lists around it, not its
  // members.
  model::Alert alert;
  alert.ID = 7;
  alert.AlertName = "a<b";
  const std::string alertText = utils::MarshalJSON(model::ToJSON(alert));
  // Points worth keeping: a default PieCounts prints null while lists that are present but empty
  // print []; a missing median or p90 prints null; the severities come out sorted by key, "" ahead
  // of the one given first; and 9223372036854775807, the largest signed 64-bit value, must keep
  // all its digits.
  const std::vector<std::pair<boost::json::value, std::string>> cases = {
      {model::ToJSON(model::OverviewCounts{1, 2, 3, 4}),
       R"({"currentMonthSum":1,"monitorSum":2,"upSum":3,"unProcess":4})"},
      {model::ToJSON(model::PieCounts{}), R"({"metric":null,"level":null})"},
      {model::ToJSON(model::PieCounts{std::vector<model::NameCount>{}, std::vector<model::NameCount>{{"严重", 2}}}),
       R"({"metric":[],"level":[{"name":"严重","value":2}]})"},
      {model::ToJSONList(std::vector<model::AlertSeries>{{"其他", {{1714521600000, 4}, {1714608000000, 0}}}, {"x", {}}}),
       R"([{"name":"其他","data":[[1714521600000,4],[1714608000000,0]]},{"name":"x","data":[]}])"},
      {model::ToJSONList(std::vector<model::AlertSeries>{}), "[]"},
      {model::ToJSON(model::AlertStateLists{{alert}, {}, {alert, alert}}),
       R"({"alert":[)" + alertText + R"(],"confirm":[],"complete":[)" + alertText + "," + alertText + "]}"},
      {model::ToJSON(model::MetricsAndLevels{{"cpu使用率"}, {}, {"a&b"}, {"活跃", "待处理"}}),
       R"({"metrics":["cpu使用率"],"ruleLevel":[],"alertLevel":["a\u0026b"],"alertState":["活跃","待处理"]})"},
      {model::ToJSON(model::CanNotRemove{{3, -1}}), R"({"canNotRemove":[3,-1]})"},
      {model::ToJSON(model::HandleTimes{{{3, 60, 118}, {0, std::nullopt, std::nullopt}},
                                         {{"紧急", {{1, 5, 5}, {1, 9, 9}}}, {"", {{0, {}, {}}, {0, {}, {}}}}}}),
       R"({"confirm":{"count":3,"median":60,"p90":118},"complete":{"count":0,"median":null,"p90":null},)"
       R"("bySeverity":{"":{"confirm":{"count":0,"median":null,"p90":null},"complete":{"count":0,"median":null,)"
       R"("p90":null}},"紧急":{"confirm":{"count":1,"median":5,"p90":5},"complete":{"count":1,"median":9,"p90":9}}}})"},
      {model::ToJSON(model::InternalErrorAnswer{}),
       R"({"code":500,"error":"服务内部错误，请查看日志获取详细信息","message":"Internal Server Error"})"},
      {model::ToJSON(model::RemoveTally{{1}, {}, {9223372036854775807}}),
       R"({"success":[1],"failed":[],"ignore":[9223372036854775807]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(utils::MarshalJSON(value), text);
  EXPECT_NE(alertText.find(R"("alertName":"a\u003cb")"), std::string::npos);
  // The ready-made error text has to stay equal to what the record itself prints.
  EXPECT_EQ(model::InternalErrorText(), utils::MarshalJSON(model::ToJSON(model::InternalErrorAnswer{})));
}
