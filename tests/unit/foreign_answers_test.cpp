#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/model/foreign.hpp"

using namespace vorn;

namespace {

template <class R>
vorn::Error read(const char* text, R& v) {
  return model::FromJSON(boost::json::parse(text), v);
}

struct AlertsCase {
  const char* name;
  const char* text;
  const char* status;
  const char* error;
  // alertname, instance, summary and state of each entry read
  std::vector<std::array<std::string, 4>> alerts;
};

}  // namespace

// The alerts answer: names exact, members of another type absent, entries that are no objects
// skipped, unknown members ignored.
TEST(ForeignAnswersTest, PromAlertsAnswer) {
  const std::vector<AlertsCase> cases = {
      {"whole", R"({"status":"success","data":{"alerts":[{"labels":{"alertname":"cpu","instance":"1.2.3.4:9100"},
         "annotations":{"summary":"s"},"state":"firing","activeAt":"t","value":"1"}]}})",
       "success", "", {{"cpu", "1.2.3.4:9100", "s", "firing"}}},
      {"error told", R"({"status":"error","error":"bad query"})", "error", "bad query", {}},
      {"status of another type", R"({"status":1,"error":["x"]})", "", "", {}},
      {"null members", R"({"status":null,"error":null,"data":null})", "", "", {}},
      {"data not an object", R"({"status":"success","data":[{"alerts":[]}]})", "success", "", {}},
      {"alerts not an array", R"({"status":"success","data":{"alerts":{"labels":{}}}})", "success", "", {}},
      {"entries not objects skipped", R"({"data":{"alerts":[1,"x",null,[],{"state":"pending"}]}})", "", "",
       {{"", "", "", "pending"}}},
      {"labels and annotations of another type",
       R"({"data":{"alerts":[{"labels":"x","annotations":[1],"state":7}]}})", "", "", {{"", "", "", ""}}},
      {"label values of another type",
       R"({"data":{"alerts":[{"labels":{"alertname":5,"instance":"h"},"annotations":{"summary":true}}]}})", "", "",
       {{"", "h", "", ""}}},
      {"names matched exactly", R"({"Status":"success","DATA":{"alerts":[{}]},"data":{"Alerts":[{}]}})", "", "", {}},
      {"unknown members ignored", R"({"status":"success","warnings":["w"],"data":{"x":1,"alerts":[{"y":{}}]}})",
       "success", "", {{"", "", "", ""}}},
  };
  for (const auto& c : cases) {
    model::PromAlertsAnswer a;
    ASSERT_FALSE(read(c.text, a)) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    ASSERT_EQ(a.data.alerts.size(), c.alerts.size()) << c.name;
    for (size_t i = 0; i < c.alerts.size(); ++i) {
      const auto& got = a.data.alerts[i];
      EXPECT_EQ((std::array<std::string, 4>{got.labels.alertname, got.labels.instance, got.annotations.summary,
                                            got.state}),
                c.alerts[i])
          << c.name;
    }
  }
}

// The query answer: a result counts with its instance only when that is a text.
TEST(ForeignAnswersTest, PromQueryAnswer) {
  using Instances = std::vector<std::optional<std::string>>;
  const std::vector<std::tuple<const char*, const char*, const char*, Instances>> cases = {
      {"whole", R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"a:1"},
         "value":[1,"1"]},{"metric":{"instance":"b"}}]}})", "success", {"a:1", "b"}},
      {"status of another type", R"({"status":true,"data":{"result":[]}})", "", {}},
      {"instance of another type", R"({"data":{"result":[{"metric":{"instance":1}},{"metric":{"instance":null}}]}})",
       "", {std::nullopt, std::nullopt}},
      {"metric not an object", R"({"data":{"result":[{"metric":"a:1"},{}]}})", "", {std::nullopt, std::nullopt}},
      {"results not objects skipped", R"({"data":{"result":["a:1",2,{"metric":{"instance":"c"}}]}})", "", {"c"}},
      {"result not an array", R"({"status":"success","data":{"result":{"metric":{"instance":"a"}}}})", "success", {}},
      {"names matched exactly", R"({"STATUS":"success","data":{"Result":[{}],"result":[{"Metric":{"instance":"a"}}]}})",
       "", {std::nullopt}},
  };
  for (const auto& [name, text, status, instances] : cases) {
    model::PromQueryAnswer a;
    ASSERT_FALSE(read(text, a)) << name;
    EXPECT_EQ(a.status, status) << name;
    Instances got;
    for (const auto& r : a.data.result) got.push_back(r.metric.instance);
    EXPECT_EQ(got, instances) << name;
  }
}

// Another instance's envelope: null is absent, code a whole number, msg a text, and of two faulty
// members the code is told.
TEST(ForeignAnswersTest, PeerAnswer) {
  const char* badCode = "json: cannot unmarshal code of the answer into int";
  const char* badMsg = "json: cannot unmarshal msg of the answer into string";
  const std::vector<std::tuple<const char*, int64_t, const char*, const char*>> cases = {
      {R"({"code":200,"msg":"ok","data":null})", 200, "ok", ""},
      {R"({"code":null,"msg":null})", 0, "", ""},
      {R"({})", 0, "", ""},
      {R"({"code":200.0})", 200, "", ""},
      {R"({"code":400,"msg":"refused"})", 400, "refused", ""},
      {R"({"Code":200,"MSG":"x"})", 0, "", ""},
      {R"({"code":200.5})", 0, "", badCode},
      {R"({"code":"200"})", 0, "", badCode},
      {R"({"code":1e30})", 0, "", badCode},
      {R"({"code":18446744073709551615})", 0, "", badCode},
      {R"({"code":200,"msg":5})", 200, "", badMsg},
      {R"({"msg":[],"code":true})", 0, "", badCode},
  };
  for (const auto& [text, code, msg, error] : cases) {
    model::PeerAnswer a;
    auto err = read(text, a);
    EXPECT_EQ(err.text(), error) << text;
    if (err) continue;
    EXPECT_EQ(a.code, code) << text;
    EXPECT_EQ(a.msg, msg) << text;
  }
}

TEST(ForeignAnswersTest, NotAnObject) {
  for (const char* text : {"[]", "null", "\"x\"", "1"}) {
    model::PromAlertsAnswer alerts;
    model::PromQueryAnswer query;
    model::PeerAnswer peer;
    EXPECT_EQ(read(text, alerts).text(), "not an object") << text;
    EXPECT_EQ(read(text, query).text(), "not an object") << text;
    EXPECT_EQ(read(text, peer).text(), "not an object") << text;
  }
}
