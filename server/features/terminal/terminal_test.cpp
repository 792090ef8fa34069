#include "server/features/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include "server/utils/base64.hpp"

namespace {

using vorn::webterminal::DecodedMsg;
using vorn::webterminal::DecodeResize;
using vorn::webterminal::ErrorDetail;
using vorn::webterminal::OriginAllowed;

TEST(TerminalLogin, DecodesTheBase64JsonLoginAndRequiresAddressAndPassword) {
  auto ok = DecodedMsg(vorn::utils::EncodeBase64(
      R"({"username":"ops","password":"p w\"x","ipaddress":"10.0.0.7","port":2222})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Username, "ops");
  EXPECT_EQ(ok->Password, "p w\"x");
  EXPECT_EQ(ok->IpAddress, "10.0.0.7");
  EXPECT_EQ(ok->Port, 2222);

  struct Case {
    const char* name;
    std::string msg;
    const char* error;  // a part of the error's text
  };
  const Case refused[] = {
      {"no address", vorn::utils::EncodeBase64(R"({"username":"u","password":"p"})"), "IP地址或密码不能为空"},
      {"no password", vorn::utils::EncodeBase64(R"({"ipaddress":"10.0.0.7","password":""})"), "IP地址或密码不能为空"},
      {"not base64", "%%%", ""},
      {"not JSON", vorn::utils::EncodeBase64("ip=10.0.0.7"), ""},
      {"port as text", vorn::utils::EncodeBase64(R"({"ipaddress":"h","password":"p","port":"22"})"), ""},
  };
  for (const auto& c : refused) {
    auto r = DecodedMsg(c.msg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(TerminalLogin, ResizeMessages) {
  auto r = DecodeResize(R"({"Columns":120,"Rows":40})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Columns, 120);
  EXPECT_EQ(r->Rows, 40);
  EXPECT_FALSE(DecodeResize("{\"Columns\":"));
  EXPECT_FALSE(DecodeResize(R"({"Columns":"wide"})"));
}

TEST(TerminalOrigin, ConfiguredOriginsOrElseTheRequestsOwnHost) {
  struct Case {
    const char* origin;
    const char* host;
    std::vector<std::string> allowed;
    bool want;
  };
  const Case cases[] = {
      {"", "svc:8080", {}, true},  // not a browser
      {"http://svc:8080", "svc:8080", {}, true},
      {"https://SVC:8080/path", "svc:8080", {}, true},
      {"http://svc:8081", "svc:8080", {}, false},
      {"http://evil.example", "svc:8080", {}, false},
      {"svc:8080", "svc:8080", {}, false},  // no scheme
      {"http://", "", {}, false},
      {"https://console.example", "svc:8080", {"https://console.example"}, true},
      {"http://svc:8080", "svc:8080", {"https://console.example"}, false},  // the list decides alone
      {"", "svc:8080", {"https://console.example"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.allowed), c.want) << c.origin << " on " << c.host;
  }
}

TEST(TerminalLog, ErrorDetailQuotesTheText) {
  EXPECT_EQ(ErrorDetail("EOF"), "&errors.errorString{s:\"EOF\"}");
  EXPECT_EQ(ErrorDetail("a \"b\"\n"), "&errors.errorString{s:\"a \\\"b\\\"\\n\"}");
}

}  // namespace
