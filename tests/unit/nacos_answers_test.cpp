/*
 * Feeds literal JSON texts to the three nacos readers and compares what they return with expected
 * values. Each test is a table walked by one loop, where a row pairs an input with the decoded
 * result or the failure it must give. The list readers return either a value or an error, while
 * the login reader returns its answer and its error side by side, so a failed login can still be
 * checked for its token. Member names match by exact case: a name in another case counts as
 * absent.
 */
#include <gtest/gtest.h>

#include "server/nacosregistry/nacos_answers.hpp"

using namespace vorn;

namespace {

// Starting rfind at position 0 leaves that as the one place a match can begin, so the rest of the
// text is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The instance list: what each member of an entry may be, and which entries fail the whole list.
TEST(NacosAnswersTest, InstanceList) {
  // A row giving just this prefix accepts any detail after it; a row giving more must match the
  // whole error text.
  const std::string failed = "decoding the instance list failed: ";
  nacos::Instance whole;
  whole.InstanceId = "i";
  whole.Ip = "10.0.0.1";
  whole.Port = 8080;
  whole.Weight = 1.5;
  whole.Healthy = true;
  whole.Enabled = false;
  whole.Ephemeral = false;
  whole.ClusterName = "DEFAULT";
  // The input says G@@svc: the part through @@ is dropped, while a name without it, such as plain
  // below, stays whole.
  whole.ServiceName = "svc";
  // Metadata values that are no strings are expected as their compact JSON text, so 1 becomes "1"
  // and null becomes "null".
  whole.Metadata = {{"a", "x"}, {"b", "1"}, {"c", "null"}, {"d", R"({"e":[1]})"}};
  nacos::Instance defaults;
  // An entry that leaves these two members out counts as enabled and ephemeral.
  defaults.Enabled = true;
  defaults.Ephemeral = true;
  // Changes a copy of the defaults, so a row states just the members that differ and cannot affect
  // another row.
  auto with = [&](auto change) {
    nacos::Instance in = defaults;
    change(in);
    return in;
  };
  struct Case {
    const char* text;
    std::vector<nacos::Instance> instances;
    std::string error;  // the start of the error text
  };
  // Wrong types are met in two ways. A text, boolean or metadata member of the wrong type keeps
  // its default, but a bad port or weight fails the whole list. Port 7.0 is whole and reads as 7,
  // while 80.5, -1 and null fail. A hosts member that is no array gives an empty list without an
  // error.
  const std::vector<Case> cases = {
      {R"({"hosts":[{"instanceId":"i","ip":"10.0.0.1","port":8080,"weight":1.5,"healthy":true,"enabled":false,
          "ephemeral":false,"clusterName":"DEFAULT","serviceName":"G@@svc","other":1,
          "metadata":{"a":"x","b":1,"c":null,"d":{"e":[1]}}}]})",
       {whole}, ""},
      {R"({})", {}, ""},
      {R"({"hosts":{"ip":"a"}})", {}, ""},
      {R"({"hosts":null,"name":"x"})", {}, ""},
      {R"({"hosts":[{}]})", {defaults}, ""},
      {R"({"hosts":[{"healthy":"true","enabled":1,"ephemeral":null,"ip":5,"metadata":[1]}]})", {defaults}, ""},
      {R"({"hosts":[{"serviceName":"plain","port":7.0}]})",
       {with([](nacos::Instance& in) { in.ServiceName = "plain", in.Port = 7; })}, ""},
      {R"({"hosts":[{"IP":"a","Port":"x","ServiceName":"s"}]})", {defaults}, ""},
      {R"({"hosts":[{"ip":"a"},1]})", {}, failed + "not an object"},
      {R"({"hosts":[{"port":"80"}]})", {}, failed},
      {R"({"hosts":[{"port":null}]})", {}, failed},
      {R"({"hosts":[{"port":-1}]})", {}, failed},
      {R"({"hosts":[{"port":80.5}]})", {}, failed},
      {R"({"hosts":[{"weight":"1"}]})", {}, failed},
      {R"([])", {}, failed + "not an object"},
      {R"({"hosts":)", {}, failed},
  };
  for (const auto& c : cases) {
    auto got = nacos::ReadInstanceList(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(startsWith(got.error().text(), c.error)) << c.text << ": " << got.error().text();
      if (c.error.size() > failed.size()) {
        EXPECT_EQ(got.error().text(), c.error) << c.text;
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.instances) << c.text;
  }
}

// The login answer: the token must be a text; a lifetime that is no whole number fails the login
// but leaves the token read.
TEST(NacosAnswersTest, LoginAnswer) {
  // The columns are the text, the token, the lifetime and whether the login succeeds. 18000 is the
  // lifetime when tokenTtl is absent; in failed rows it is not compared.
  const std::vector<std::tuple<const char*, std::optional<std::string>, int64_t, bool>> cases = {
      {R"({"accessToken":"t"})", "t", 18000, true},
      {R"({"accessToken":"t","tokenTtl":100,"globalAdmin":true})", "t", 100, true},
      {R"({"tokenTtl":100.0,"accessToken":"t"})", "t", 100, true},
      {R"({"accessToken":"t","tokenTtl":"100"})", "t", 18000, false},
      {R"({"accessToken":"t","tokenTtl":null})", "t", 18000, false},
      {R"({"accessToken":5,"tokenTtl":100})", std::nullopt, 18000, false},
      {R"({"AccessToken":"t"})", std::nullopt, 18000, false},
      {R"({"accessToken":null})", std::nullopt, 18000, false},
      {R"(["t"])", std::nullopt, 18000, false},
      {R"(not json)", std::nullopt, 18000, false},
  };
  for (const auto& [text, token, ttl, ok] : cases) {
    auto [a, err] = nacos::ReadLoginAnswer(text);
    EXPECT_EQ(err.text(), ok ? "" : "login failed: unexpected answer") << text;
    EXPECT_EQ(a.accessToken, token) << text;
    if (ok) {
      EXPECT_EQ(a.tokenTtl, ttl) << text;
    }
  }
}

TEST(NacosAnswersTest, ServiceList) {
  const std::string failed = "decoding the service list failed: ";
  // Elements of doms that are no strings are skipped, yet count stays 3 as sent: it is not derived
  // from the names kept. A wrong type fails the list for count but only empties it for doms.
  const std::vector<std::tuple<const char*, int64_t, std::vector<std::string>, bool>> cases = {
      {R"({"count":3,"doms":["a",1,null,"b"]})", 3, {"a", "b"}, true},
      {R"({"doms":"a"})", 0, {}, true},
      {R"({"Count":3,"DOMS":["a"]})", 0, {}, true},
      {R"({"count":"3"})", 0, {}, false},
      {R"({"count":null})", 0, {}, false},
      {R"(3)", 0, {}, false},
  };
  for (const auto& [text, count, doms, ok] : cases) {
    auto got = nacos::ReadServiceList(text);
    // A mismatch must end the test here, because the lines below read the error or the value
    // according to ok.
    ASSERT_EQ(got.ok(), ok) << text;
    if (!ok) {
      EXPECT_TRUE(startsWith(got.error().text(), failed)) << got.error().text();
      continue;
    }
    EXPECT_EQ(got->Count, count) << text;
    EXPECT_EQ(got->Doms, doms) << text;
  }
}
