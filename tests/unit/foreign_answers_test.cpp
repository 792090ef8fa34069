/*
 * Checks how JSON answers from other servers are decoded. There are two routes: the tree route
 * parses the text into a boost::json value and hands that to FromJSON, while ReadPromAlertsAnswer
 * goes straight from the text to the answer. The first tests fix the tree route's results with
 * tables of whole, odd and wrongly typed answers. The last test then takes the tree route as the
 * reference and demands the same result from the streaming one, so a change in what FromJSON
 * accepts has to be made in both decoders.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>

#include "server/model/foreign.hpp"
#include "server/model/json.hpp"

using namespace vorn;

namespace {

// The text must be valid JSON: boost::json::parse throws on anything else, and nothing here
// catches it. Faults in the shape of a valid document come back in the Result instead.
template <class R>
Result<R> read(const char* text) {
  return model::FromJSON<R>(boost::json::parse(text));
}

// One document and what is expected of it. The error field is the answer's own error member, not a
// failure to decode; these rows are all expected to decode.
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
  // A member of the wrong type costs only itself: with "alertname":5 beside "instance":"h" the
  // name is empty and the instance is still read. An entry that is an object counts even if
  // nothing in it is known, so {"y":{}} yields four empty texts, whereas 1, "x", null and [] yield
  // no entry.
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
    auto read_ = read<model::PromAlertsAnswer>(c.text);
    ASSERT_TRUE(read_.ok()) << c.name;
    const auto& a = *read_;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    // The sizes have to agree before the loop below, which uses one index for both lists.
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
  // A result that is an object is kept even without a usable instance, and then holds nullopt, not
  // an empty text. So {"metric":"a:1"} and {} both count as entries, while a bare "a:1" in the
  // list is dropped.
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
    auto read_ = read<model::PromQueryAnswer>(text);
    ASSERT_TRUE(read_.ok()) << name;
    const auto& a = *read_;
    EXPECT_EQ(a.status, status) << name;
    // Gathering the instances first lets one comparison cover their number, their order and which
    // of them are absent.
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
  // A code counts as whole by its value, not its spelling: 200.0 is read as 200, while 200.5 is
  // refused. So are 1e30 and 18446744073709551615, which is 2^64 - 1 and beyond the range of
  // int64_t. Names are matched exactly, so "Code" leaves the code at 0 without an error.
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
    auto a = read<model::PeerAnswer>(text);
    // On success the error text is expected to be empty, so this check covers good and bad rows
    // alike.
    EXPECT_EQ(a.error().text(), error) << text;
    // There is no answer to look at after an error, so the code and msg given in the failing rows
    // are not compared.
    if (!a.ok()) continue;
    EXPECT_EQ(a->code, code) << text;
    EXPECT_EQ(a->msg, msg) << text;
  }
}

// These texts are valid JSON with something other than an object at the root. That is the one
// shape fault the alerts and query decoders are shown to report, where wrong types further down
// just count as absent.
TEST(ForeignAnswersTest, NotAnObject) {
  for (const char* text : {"[]", "null", "\"x\"", "1"}) {
    EXPECT_EQ(read<model::PromAlertsAnswer>(text).error().text(), "not an object") << text;
    EXPECT_EQ(read<model::PromQueryAnswer>(text).error().text(), "not an object") << text;
    EXPECT_EQ(read<model::PeerAnswer>(text).error().text(), "not an object") << text;
  }
}

namespace {

// Every member of the alerts answer, for comparing two decodings.
std::vector<std::string> flat(const model::PromAlertsAnswer& a) {
  // The status and error come first, then fourteen texts for each entry: its thirteen members and
  // a bar. Entry k therefore starts at index 2 + 14 * k, which helps to place a mismatch in a
  // failed comparison. A member added to the answer must be added here too, or the two decoders
  // could differ in it unnoticed.
  std::vector<std::string> out{a.status, a.error};
  for (const auto& e : a.data.alerts) {
    const auto& l = e.labels;
    for (const auto* s : {&l.alertname, &l.group, &l.userName, &l.departmentName, &l.instance, &l.job, &l.severity,
                          &l.metric, &e.annotations.description, &e.annotations.summary, &e.state, &e.activeAt,
                          &e.value})
      out.push_back(*s);
    out.push_back("|");
  }
  return out;
}

// What the tree decoder makes of a text: the error the pull told (parse's message or FromJSON's)
// or the answer.
std::pair<std::string, model::PromAlertsAnswer> byTree(const std::string& text) {
  boost::json::value v;
  // Only the parse is guarded, since malformed text is reported by an exception. Its message is
  // handed back word for word, because the streaming decoder is held to the same wording.
  try {
    v = boost::json::parse(text);
  } catch (const std::exception& e) {
    return {e.what(), {}};
  }
  auto a = model::FromJSON<model::PromAlertsAnswer>(v);
  // The second kind of failure, such as "not an object": the text was JSON but not an answer.
  if (!a.ok()) return {a.error().text(), {}};
  // An empty first member stands for success, and the caller relies on that before it compares
  // answers.
  return {"", *a};
}

}  // namespace

// The streaming decoder reads every answer as the tree decoder does: the same members, the same
// entries in the same order, the same errors (malformed texts included).
TEST(ForeignAnswersTest, PromAlertsStreamedAsTheTree) {
  // An entry with all the members that flat lists, including text beyond ASCII, so that a member
  // the streaming decoder missed would show.
  const std::string entry =
      R"({"labels":{"alertname":"cpu","group":"g","userName":"u","departmentName":"d","instance":"10.0.0.1:9100",)"
      R"("job":"node","severity":"紧急","metric":"cpu使用率"},"annotations":{"description":"CPU使用大于80%","summary":"s"},)"
      R"("state":"firing","activeAt":"2024-05-01T16:30:05.123Z","value":"9.3e+01"})";
  std::string many = R"({"status":"success","data":{"alerts":[)";
  // Every third entry, beginning with i = 0, is a short pending one named after its index; the
  // others are the full firing entry. Of the 300 entries 100 are pending and 200 firing, which
  // gives the filtered read below something to leave out.
  for (int i = 0; i < 300; ++i) {
    if (i) many += ",";
    // The additions bind tighter than the conditional, so the pieces around the number together
    // form its last operand.
    many += i % 3 ? entry : R"({"labels":{"alertname":"p)" + std::to_string(i) + R"("},"state":"pending"})";
  }
  many += "]}}";
  std::string deep = R"({"status":"success","data":{"alerts":[{"labels":)";
  // Forty nested lists on top of the four levels around them go past the 32 levels that
  // Boost.JSON's parser allows by default. The brackets are balanced, so depth is the only thing
  // wrong, and both decoders must report it alike.
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "}]}}";
  // Long texts with escapes reach the decoder in parts.
  std::string longText, longKey;
  // Each round adds ten characters of JSON, two letters and the escapes for a newline and an é,
  // which decode to five bytes. The 3000 rounds make 30000 characters in the document and 15000
  // bytes in the decoded member.
  for (int i = 0; i < 3000; ++i) longText += "ab\\n\\u00e9";
  const std::string parts = R"({"status":"success","data":{"alerts":[{"labels":{"instance":")" + longText +
                            R"(","alertname":"x"},"state":"firing","annotations":{"summary":")" + longText + R"("}}]}})";
  // Well-formed answers, odd ones and broken texts share one list because the loop needs no
  // expected values: whatever the tree decoder makes of a text is what the streaming one has to
  // produce.
  const std::vector<std::string> texts = {
      parts,
      R"({"status":"success","data":{"alerts":[)" + entry + "]}}",
      many,
      R"({"status":"error","error":"bad query"})",
      R"({"status":1,"error":["x"]})",
      R"({"status":null,"error":null,"data":null})",
      R"({"status":"success","data":[{"alerts":[]}]})",
      R"({"status":"success","data":{"alerts":{"labels":{}}}})",
      R"({"data":{"alerts":[1,"x",null,[],{"state":"pending"},[{"state":"firing"}],true,1.5]}})",
      R"({"data":{"alerts":[{"labels":"x","annotations":[1],"state":7}]}})",
      R"({"data":{"alerts":[{"labels":{"alertname":5,"instance":"h"},"annotations":{"summary":true}}]}})",
      R"({"Status":"success","DATA":{"alerts":[{}]},"data":{"Alerts":[{}]}})",
      R"({"status":"success","warnings":["w"],"data":{"x":1,"alerts":[{"y":{"state":"pending","labels":{}}}]}})",
      // Of duplicate members the last counts, whatever its type.
      R"({"status":"success","status":"error","error":"e","error":3})",
      R"({"data":{"alerts":[{"state":"firing"}]},"data":{"alerts":[{"state":"pending"}]}})",
      R"({"data":{"alerts":[{"state":"firing"}]},"data":5})",
      R"({"data":{"alerts":[{"state":"firing"}],"alerts":[{"state":"x"},{"state":"firing"}]}})",
      R"({"data":{"alerts":[{"state":"firing"}],"alerts":null}})",
      R"({"data":{"alerts":[{"labels":{"alertname":"a","group":"g"},"labels":{"group":"h"},"state":"firing","state":"pending","state":"firing"}]}})",
      R"({"data":{"alerts":[{"labels":{"alertname":"a"},"labels":[],"annotations":{"summary":"s"},"annotations":{"summary":null}}]}})",
      R"({"data":{"alerts":[{"labels":{"instance":"a","instance":{"x":"y"}},"value":"1","value":{"value":"2"}}]}})",
      // Escapes, in keys and in values.
      R"({"st\u0061tus":"succ\u0065ss","data":{"alerts":[{"labels":{"al\u0065rtname":"a\"b\\c\n\u00e9\ud83d\ude00"},"stat\u0065":"firing"}]}})",
      // Members in another place than the answer's own are no members of it.
      R"({"x":{"status":"success","data":{"alerts":[{"state":"firing"}]}},"data":{"y":{"alerts":[{}]}}})",
      R"({"data":{"alerts":[{"state":"firing","labels":{"labels":{"alertname":"n"}},"annotations":{"state":"x"}}]}})",
      // Not objects.
      "[]", "null", "\"x\"", "1", R"([{"status":"success","data":{"alerts":[{"state":"firing"}]}}])",
      // Not JSON.
      "", "<html>", "{", R"({"status":"success"} x)", R"({"status":"success"}{})", R"({"a":1,})", "{\"a\":\"\xff\"}",
      R"({"a":1e999})", R"({"a":/* c */1})", R"({"data":{"alerts":[{"state":"firing"})", "\"\\x\"", deep,
      R"({"data":{"alerts":[{"state":"firing"}]}})" "\n\t ",
  };
  for (const auto& text : texts) {
    const auto [treeError, tree] = byTree(text);
    auto streamed = model::ReadPromAlertsAnswer(text);
    // Checked for every text: both succeed with an empty error, or both fail with the same words.
    EXPECT_EQ(streamed.error().text(), treeError) << text;
    if (streamed.ok() && treeError.empty()) {
      EXPECT_EQ(flat(*streamed), flat(tree)) << text;
    }

    // Only the firing entries: the tree's, filtered.
    auto firing = model::ReadPromAlertsAnswer(text, "firing");
    // The filter must not hide errors: a text that fails to decode in full has to fail in the same
    // way when only firing entries are asked for.
    EXPECT_EQ(firing.error().text(), treeError) << text;
    if (!firing.ok() || !treeError.empty()) continue;
    // A copy is needed because the tree answer was bound as const, and the filter removes entries
    // in place.
    auto want = tree;
    // The state that counts is the one left after duplicates: an entry with firing, pending and
    // firing again ends as firing and stays. The long list shrinks from 300 entries to 200.
    std::erase_if(want.data.alerts, [](const auto& a) { return a.state != "firing"; });
    EXPECT_EQ(flat(*firing), flat(want)) << text;
    // (Entries a later data or alerts member replaced were pushed before they were.)
    if (!want.data.alerts.empty()) {
      // The capacity must equal the number of entries kept, 200 for the long list, so room for
      // entries that were filtered out or left over from growing the vector would fail. Answers
      // without a firing entry are not held to this.
      EXPECT_EQ(firing->data.alerts.capacity(), want.data.alerts.size()) << "allocated once, to size: " << text;
    }
  }
}
