/*
 * Checks the target document's JSON text and the walks over PostgreSQL array texts that feed it,
 * without a database. Literal array texts stand where query results would be, so escaping, NULL
 * elements, id matching and malformed input are each compared with exact results or error
 * messages.
 */
#include <gtest/gtest.h>

#include "server/features/prometheus/targets.hpp"
#include "server/features/prometheus/targets_repository.hpp"

using namespace vorn;
using namespace vorn::promside;

TEST(TargetsTest, DocumentText) {
  std::vector<MonitorObject> groups(2);
  groups[0].Targets = {"10.0.0.7:9100"};
  groups[1].Labels.Group = "a<b>&\"c\\";
  groups[1].Labels.UserName = "张三\n";
  EXPECT_EQ(TargetsText(groups),
            "[{\"targets\":[\"10.0.0.7:9100\"],\"labels\":{\"group\":\"\",\"userName\":\"\",\"departmentName\":\"\"}},"
            "{\"targets\":null,\"labels\":{\"group\":\"a\\u003cb\\u003e\\u0026\\\"c\\\\\",\"userName\":\"张三\\n\","
            "\"departmentName\":\"\"}}]");
  EXPECT_EQ(TargetsText({}), "[]");
}

// The rules' columns are walked together and each rule finds its addresses by id; addresses of a
// rule that is not listed are passed over.
TEST(TargetsTest, RuleWalk) {
  const std::pair<int64_t, std::string_view> addresses[] = {
      {12, "{10.0.0.1}"}, {9, "{10.0.0.2,10.0.0.3}"}, {7, "{NULL}"}, {3, "{10.0.0.4}"}};
  // Rule 12 takes the first entry. Rule 10 meets id 9, which is smaller, and gets {} without using
  // it up. Rule 3 then passes over 9 and 7. The NULL label reads as empty text.
  promside::RuleTexts rules("{12,10,3}", R"({L12,"a,b",NULL})", "{u12,u10,u3}", R"({d12,"x\"y",d3})", addresses);
  std::vector<std::string> seen;
  rules.ForEach([&](const promside::RuleText& r) {
    seen.push_back(std::string(r.Label) + "|" + std::string(r.User) + "|" + std::string(r.Dept) + "|" +
                   std::string(r.Addresses));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"L12|u12|d12|{10.0.0.1}", "a,b|u10|x\"y|{}", "|u3|d3|{10.0.0.4}"}));

  std::vector<std::string> hosts;
  // An empty array adds no address, but a NULL element adds an empty one.
  const std::string_view texts[] = {"{10.0.0.9,\"a\\\"b\"}", "{}", "{NULL}"};
  promside::ForEachAddress(texts, [&](std::string_view ip) { hosts.emplace_back(ip); });
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.9", "a\"b", ""}));

  // A column may end early or run on; both leave a step where only some columns advance. The last
  // row also has uneven columns, but the array failure is tested first and decides the message.
  struct Bad {
    const char *ids, *labels, *users, *depts, *why;
  } bad[] = {
      {"{1,2}", "{a}", "{u,v}", "{d,e}", "columns of different lengths"},
      {"{1}", "{a,b}", "{u}", "{d}", "columns of different lengths"},
      {"{1}", "{a}", "{u}", "{d,e}", "columns of different lengths"},
      {"{1}", "{a", "{u}", "{d}", "unexpected array text"},
      {"{1,}", "{a,b}", "{u,v}", "{d,e}", "unexpected array text"},
  };
  for (const auto& b : bad) {
    promside::RuleTexts r(b.ids, b.labels, b.users, b.depts, {});
    try {
      r.ForEach([](const promside::RuleText&) {});
      ADD_FAILURE() << b.ids << " " << b.labels << " " << b.users << " " << b.depts;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.why), std::string::npos) << e.what();
    }
  }
  // The first text is well formed, so its address is handed over before the unclosed quote in the
  // second one throws.
  const std::string_view broken[] = {"{10.0.0.1}", "{\"10.0.0.2}"};
  EXPECT_THROW(promside::ForEachAddress(broken, [](std::string_view) {}), std::runtime_error);
}
