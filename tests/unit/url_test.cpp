/*
 * Checks the URL helpers: escaping and unescaping for queries and paths, form encoding and
 * parsing, joining and splitting host and port, and assembling a whole URL. Queries and paths
 * differ mainly in how they treat '+' and space, and in which characters they leave alone. Host
 * tests centre on IPv6, whose own colons must not be mistaken for the one before the port.
 */
#include <gtest/gtest.h>

#include "server/utils/url.hpp"

namespace {

using namespace vorn::utils::url;

// Only letters, digits and "-._~" stay as they are. A space becomes '+', so a real '+' must become
// %2B to survive decoding. Escaping works byte by byte with uppercase hex: 高 is three bytes and
// gives three escapes.
TEST(UrlTest, QueryEscape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"%", "%25"},
      {"&=?#/:@[]!$'()*,;", "%26%3D%3F%23%2F%3A%40%5B%5D%21%24%27%28%29%2A%2C%3B"},
      {"高", "%E9%AB%98"},
      {"\x01\x7f\xff", "%01%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  // The explicit length carries the NUL; a plain C string would end at "a".
  EXPECT_EQ(QueryEscape(std::string_view("a\0b", 3)), "a%00b");
}

// Pairs are neither sorted nor merged, so "a" appears twice after "b", and an empty value still
// gets its '='.
TEST(UrlTest, FormEncodeKeepsTheOrderGiven) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"b", "1"}, {"a", "x y"}, {"a", ""}}), "b=1&a=x+y&a=");
  EXPECT_EQ(FormEncode({{"k y", "v&w=z"}}), "k+y=v%26w%3Dz");
}

// '/' is kept, so this takes a whole path rather than one segment. '%' is always escaped, so a
// path that is already escaped would be escaped twice.
TEST(UrlTest, PathEscapeKeepsWhatAPathMayHold) {
  EXPECT_EQ(PathEscape("/api/a-b_c.d~e/!$&'()*+,;=:@"), "/api/a-b_c.d~e/!$&'()*+,;=:@");
  EXPECT_EQ(PathEscape("/a b/?#%\"<>"), "/a%20b/%3F%23%25%22%3C%3E");
  EXPECT_EQ(PathEscape("/高"), "/%E9%AB%98");
}

// The two decoders differ here only in '+', which is a space in a query and itself in a path. In
// "%%41" the first '%' has no two hex digits after it and stays, then decoding resumes at the next
// character and %41 gives 'A'.
TEST(UrlTest, Unescape) {
  struct Case {
    const char* in;
    const char* query;  // QueryUnescape
    const char* path;   // PathUnescape
  } cases[] = {
      {"", "", ""},
      {"a+b%20c", "a b c", "a+b c"},
      {"%E9%ab%98", "高", "高"},
      {"%2B%25", "+%", "+%"},
      {"%zz%4", "%zz%4", "%zz%4"},  // malformed escapes kept as written
      {"%", "%", "%"},
      {"%%41", "%A", "%A"},
      {"100%+", "100% ", "100%+"},
      {"%41", "A", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
  }
  EXPECT_EQ(QueryUnescape("%00"), std::string(1, '\0'));
}

// Unlike QueryUnescape, this one fails on a bad escape and quotes at most three characters of it:
// "%41%zz%" passes %41 and stops at "%zz", before the lone '%'.
TEST(UrlTest, QueryUnescapeStrictNamesTheFirstMalformedEscape) {
  struct Case {
    const char* in;
    const char* want;   // when it decodes
    const char* error;  // when it does not
  } cases[] = {
      {"a+b%2Bc%e9%AB%98", "a b+c高", nullptr},
      {"", "", nullptr},
      {"%41%zz%", nullptr, "invalid URL escape \"%zz\""},
      {"ab%7", nullptr, "invalid URL escape \"%7\""},
      {"ab%", nullptr, "invalid URL escape \"%\""},
      {"%4g", nullptr, "invalid URL escape \"%4g\""},
  };
  for (const auto& c : cases) {
    auto got = QueryUnescapeStrict(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UrlTest, ParseForm) {
  // The empty piece between "&&" is dropped, but "b" gets an empty value and "=v" an empty name.
  // Only the first '=' splits, so d holds "e=f". The malformed %zz stays as written, and both
  // values of "a" are kept in order.
  auto form = ParseForm("a=1&&b&c=x+y%21&=v&a=%zz&d=e=f");
  Params want = {{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"", "v"}, {"a", "%zz"}, {"d", "e=f"}};
  EXPECT_EQ(form, want);
  EXPECT_TRUE(ParseForm("").empty());
}

// A host containing ':' is bracketed unless it already is. The colon is written even when the port
// is empty.
TEST(UrlTest, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "9"), "[fe80::1%eth0]:9");
  EXPECT_EQ(JoinHostPort("[::1]", "80"), "[::1]:80") << "already in brackets";
  EXPECT_EQ(JoinHostPort("host", ""), "host:");
  EXPECT_EQ(JoinHostPort("", ""), ":");
}

// The host of a scrape target: the text before the first ':' for IPv4 addresses and names, the
// literal for IPv6 (bracketed with or without its port, or bare); and every stored host comes
// back from the target JoinHostPort writes for it.
TEST(UrlTest, HostOf) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"10.0.0.7:9100", "10.0.0.7"},
      {"10.0.0.7", "10.0.0.7"},
      {"node-3.example:9100", "node-3.example"},
      {"node-3.example", "node-3.example"},
      {"10.0.0.7:9100:x", "10.0.0.7:9100:x"},  // several ':' unbracketed: taken as an IPv6 literal
      {"[fd00::7]:9100", "fd00::7"},
      {"[::1]:9100", "::1"},
      {"[fd00::7]", "fd00::7"},
      {"[fe80::1%eth0]:9100", "fe80::1%eth0"},
      {"fd00::7", "fd00::7"},
      {"::1", "::1"},
      {"[fd00::7", "[fd00::7"},                // no ']': not a bracketed form
      {"[10.0.0.7]x:1", "[10.0.0.7]x"},
      {":9100", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.in), c.host) << c.in;
  for (const char* host : {"10.0.0.7", "node-3.example", "fd00::7", "::1", "2001:db8::8:800:200c:417a"}) {
    const std::string target = JoinHostPort(host, "9100");
    EXPECT_EQ(HostOf(target), host) << target;
    // Starting from "x" shows that AppendHostPort adds to the existing text and writes the same
    // form as JoinHostPort.
    std::string appended = "x";
    AppendHostPort(appended, host, "9100");
    EXPECT_EQ(appended, "x" + target);
  }
}

TEST(UrlTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: no port
    const char* error;
    const char* lastColonHost;  // SplitHostLastPort's host where it differs
    const char* lastColonPort;
  } cases[] = {
      {"10.0.0.1:8080", "10.0.0.1", "8080", nullptr, nullptr, nullptr},
      {"host", "host", nullptr, nullptr, nullptr, nullptr},
      {":8080", "", "8080", nullptr, nullptr, nullptr},
      {"host:", "host", "", nullptr, nullptr, nullptr},
      {"[::1]:9", "::1", "9", nullptr, nullptr, nullptr},
      {"[fe80::1:2]", "fe80::1:2", nullptr, nullptr, nullptr, nullptr},
      {"[::1]:", "::1", "", nullptr, nullptr, nullptr},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address", nullptr, nullptr},
      {"[::1]x", nullptr, nullptr, "address [::1]x: unexpected text after ']'", nullptr, nullptr},
      {"::1:8080", nullptr, nullptr, "address ::1:8080: too many colons in address", "::1", "8080"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address", "a:b", "c"},
  };
  for (const auto& c : cases) {
    // Each row runs through both splitters. They differ only on unbracketed text with several
    // colons: "::1:8080" is an error for SplitHostPort, while SplitHostLastPort cuts at the last
    // colon into "::1" and "8080".
    for (bool last : {false, true}) {
      auto got = last ? SplitHostLastPort(c.in) : SplitHostPort(c.in);
      const char* host = last && c.lastColonHost ? c.lastColonHost : c.host;
      // This tests lastColonHost, not lastColonPort, so a row that overrides the host must state
      // its port as well.
      const char* port = last && c.lastColonHost ? c.lastColonPort : c.port;
      // A null host marks an expected error; the continue below keeps the checks from reading a
      // value that a failed result does not have.
      if (host == nullptr) {
        ASSERT_FALSE(got.ok()) << c.in;
        EXPECT_EQ(got.error().text(), c.error) << c.in;
        continue;
      }
      ASSERT_TRUE(got.ok()) << c.in << (last ? " (last colon)" : "") << ": " << got.error().text();
      EXPECT_EQ(got->Host, host) << c.in;
      // HasPort tells "host" from "host:", since Port is empty for both.
      EXPECT_EQ(got->HasPort, port != nullptr) << c.in;
      EXPECT_EQ(got->Port, port ? port : "") << c.in;
    }
  }
}

// The host is written as given, so an IPv6 address must go through JoinHostPort first. The '?'
// appears only when there are parameters, and these keep their order and are escaped as in
// FormEncode.
TEST(UrlTest, UrlString) {
  EXPECT_EQ((Url{"http", "10.0.0.1:9090", "/api/v1/alerts", {}}.String()), "http://10.0.0.1:9090/api/v1/alerts");
  EXPECT_EQ((Url{"http", JoinHostPort("::1", "9090"), "/api/v1/query", {{"query", "up{group=''}==1"}}}.String()),
            "http://[::1]:9090/api/v1/query?query=up%7Bgroup%3D%27%27%7D%3D%3D1");
  EXPECT_EQ((Url{"https", "web:8443", "/s/x.sh", {}}.String()), "https://web:8443/s/x.sh");
  EXPECT_EQ((Url{"http", ":", "/p", {{"b", "2"}, {"a", "1 2"}}}.String()), "http://:/p?b=2&a=1+2");
}

}  // namespace
