/*
 * Checks the counts per handle state through their JSON text, which fixes the key names, their
 * order and the zeros along with the sums.
 */
#include "server/features/alerts/alerts.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "server/utils/jsonutil.hpp"

using namespace vorn;
using namespace vorn::alerts;

namespace {

std::string answerOf(const std::vector<StateCount>& rows) {
  return utils::MarshalJSON(model::ToJSON(CountHandleStates(rows)));
}

}  // namespace

TEST(HandleStateCountsTest, EveryStateIsAnsweredAndOnlyTheKnownOnesCount) {
  // In the fourth case only the single "待确认" row counts: "已确认 " ends in a space, and "已处理" is a
  // search word of the list, not a stored state.
  struct {
    const char* what;
    std::vector<StateCount> rows;
    const char* answer;
  } cases[] = {
      {"no row", {}, R"({"待确认":0,"已确认":0,"已完成":0})"},
      {"all three", {{"已完成", 4}, {"待确认", 7}, {"已确认", 2}}, R"({"待确认":7,"已确认":2,"已完成":4})"},
      {"missing states are 0", {{"已确认", 3}}, R"({"待确认":0,"已确认":3,"已完成":0})"},
      {"other states are left out",
       {{"", 5}, {"处理中", 6}, {"已确认 ", 1}, {"待确认", 1}, {"已处理", 9}},
       R"({"待确认":1,"已确认":0,"已完成":0})"},
      {"a state given twice adds up", {{"已完成", 2}, {"已完成", 3}}, R"({"待确认":0,"已确认":0,"已完成":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerOf(c.rows), c.answer) << c.what;
}
