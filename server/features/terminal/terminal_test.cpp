/*
 * Checks the parts of the terminal that need no SSH host or live WebSocket: decoding the login and
 * resize messages, the origin rule, the audit line, the idle notice, the mapping of the idle
 * setting and the caller read from request headers. Most tests walk a table of cases and print the
 * case on failure. No session thread is started, so the relay between browser and shell is not
 * exercised here.
 */
#include "server/features/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <set>

#include "server/app/routes.hpp"
#include "server/config/config.hpp"
#include "server/features/terminal/terminal_handlers.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/base64.hpp"

namespace {

using vorn::terminal::DecodedMsg;
using vorn::terminal::DecodeResize;
using vorn::terminal::ErrorDetail;
using vorn::terminal::OriginAllowed;
using vorn::terminal::AuditLine;
using vorn::terminal::EndReason;
using vorn::terminal::EndReasonName;
using vorn::terminal::IdleNotice;
using vorn::terminal::SessionAudit;
using namespace std::chrono_literals;

// The escaped quote and the space in the password must come through both decoding layers
// unchanged, since the result is what the SSH login uses.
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
    // An empty string is found at position 0 of every text, so those cases only require that
    // decoding fails and leave the wording to the base64 or JSON code.
    const char* error;  // a part of the error's text
  };
  // A missing key and an empty value end the same way: the field is empty after decoding and
  // DecodedMsg refuses it. The text port comes with an address and a password, so only its type
  // can make it fail.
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

// Cut-off JSON and a wrongly typed column count must both give an error rather than a default
// size, because the relay ends the session as BadInput on that error. A size that decodes with a
// zero in it is a different case: the relay skips it.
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
  // The quotes and the newline are escaped, so a multi-line error text still makes a single log
  // line.
  EXPECT_EQ(ErrorDetail("a \"b\"\n"), "&errors.errorString{s:\"a \\\"b\\\"\\n\"}");
}

TEST(TerminalAudit, LineFromARecord) {
  SessionAudit a;
  // The order is User, ClientIP, ForwardedFor; the empty chain drops the forwarded_for key
  // altogether.
  a.Who = {"ops", "10.1.2.3", ""};
  a.Host = "192.168.0.9";
  a.Port = "2222";
  a.Start = "2026-01-02 03:04:05";
  // AuditLine rounds to the millisecond: 1500400us becomes 1500ms, printed as 1.5s.
  a.Duration = 1500400us;
  a.BytesToHost = 12;
  a.BytesToBrowser = 3456;
  a.End = EndReason::IdleTimeout;
  EXPECT_EQ(AuditLine(a),
            "terminal session user=ops host=192.168.0.9 port=2222 client_ip=10.1.2.3 start=\"2026-01-02 03:04:05\" "
            "duration=1.5s bytes_to_host=12 bytes_to_browser=3456 end=idle_timeout");

  // A session that never got as far as a login: the placeholders.
  SessionAudit none;
  // Host and Port keep their "-" defaults, as in a session whose login message did not decode.
  none.Who.ClientIP = "127.0.0.1";
  none.Start = "2026-01-02 03:04:05";
  none.End = EndReason::BadRequest;
  EXPECT_EQ(AuditLine(none),
            "terminal session user=- host=- port=- client_ip=127.0.0.1 start=\"2026-01-02 03:04:05\" duration=0s "
            "bytes_to_host=0 bytes_to_browser=0 end=bad_request");

  // Through proxies: the chain they forwarded follows the peer's address.
  a.Who.ForwardedFor = "203.0.113.77, 10.0.0.5";
  EXPECT_EQ(AuditLine(a),
            "terminal session user=ops host=192.168.0.9 port=2222 client_ip=10.1.2.3 "
            "forwarded_for=\"203.0.113.77, 10.0.0.5\" start=\"2026-01-02 03:04:05\" "
            "duration=1.5s bytes_to_host=12 bytes_to_browser=3456 end=idle_timeout");
}

// Values come from the caller (the user header, the login document, a forwarding header): each
// stays one quoted value and cannot pose as another key.
TEST(TerminalAudit, CallerValuesAreQuoted) {
  struct Case {
    std::string user, host, client, forwarded;
    const char* want;  // the part of the line from user= to client_ip= (or forwarded_for=)
  };
  const Case cases[] = {
      {"运维 张三", "h", "1.2.3.4", "", "user=\"运维 张三\" host=h port=- client_ip=1.2.3.4 start="},
      {"a end=client_closed", "h port=1", "", "",
       "user=\"a end=client_closed\" host=\"h port=1\" port=- client_ip=\"\""},
      {"q\"x\n", "::1", "fe80::1", "", "user=\"q\\\"x\\n\" host=\"::1\" port=- client_ip=\"fe80::1\""},
      {"u", "h", "127.0.0.1", "1.2.3.4 client_ip=9.9.9.9 end=ssh_ended",
       "client_ip=127.0.0.1 forwarded_for=\"1.2.3.4 client_ip=9.9.9.9 end=ssh_ended\" start="},
      {"u", "h", "127.0.0.1", "a=b", "client_ip=127.0.0.1 forwarded_for=\"a=b\" start="},
      {"u", "h", "127.0.0.1", "x\"\r\nlevel=error", "forwarded_for=\"x\\\"\\r\\nlevel=error\" start="},
  };
  for (const auto& c : cases) {
    SessionAudit a;
    // Caller takes the client address second and the chain third; the host goes into the record
    // itself.
    a.Who = {c.user, c.client, c.forwarded};
    a.Host = c.host;
    // A fixed reason that no forwarded value uses, so the check below can tell the real end from a
    // forged one.
    a.End = EndReason::ClientClosed;
    const std::string line = AuditLine(a);
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    // The reason is the line's last field and a bare word, so the text from the last space on must
    // be exactly it, whatever the values before it contain.
    EXPECT_EQ(line.substr(line.rfind(' ')), " end=client_closed") << line;
  }
}

// EndReasonName falls back to "error" for a value its switch lacks, which would collide with
// Error's own name in the set. The list is written by hand, so a new reason has to be added here
// to be covered.
TEST(TerminalAudit, EndReasonsAreDistinctBareWords) {
  const EndReason all[] = {EndReason::BadRequest,   EndReason::LoginFailed, EndReason::ShellFailed,
                           EndReason::ClientClosed, EndReason::IdleTimeout, EndReason::SshEnded,
                           EndReason::BadInput,     EndReason::Error,       EndReason::Shutdown};
  std::set<std::string> names;
  for (auto r : all) {
    const std::string name = EndReasonName(r);
    // QuoteValue returning the name unchanged shows that it needs no quotes; AuditLine appends it
    // without quoting.
    EXPECT_EQ(vorn::logger::QuoteValue(name), name);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(all));
}

TEST(TerminalIdle, NoticeStatesTheLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    const char* want;
  };
  // Zero parts are left out, except that a bare fraction keeps its 0: 250ms gives 0.25. For
  // 3661001ms the parts are 1 hour, 1 minute, 1 second and 1 ms; the fraction is taken from "1001"
  // without its first digit, which keeps the leading zeros of .001.
  const Case cases[] = {
      {30min, "终端已空闲30分钟，连接已断开"},
      {1s, "终端已空闲1秒，连接已断开"},
      {1500ms, "终端已空闲1.5秒，连接已断开"},
      {250ms, "终端已空闲0.25秒，连接已断开"},
      {90min, "终端已空闲1小时30分钟，连接已断开"},
      {2h, "终端已空闲2小时，连接已断开"},
      {3661001ms, "终端已空闲1小时1分钟1.001秒，连接已断开"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdleNotice(c.limit), c.want) << c.limit.count();
}

// Rounding direction matters because the session treats 0 as no limit: 500us cut down to 0ms would
// switch the idle limit off, so it has to become 1ms.
TEST(TerminalIdle, SettingToTheTerminal) {
  struct Case {
    std::optional<std::chrono::nanoseconds> setting;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, 30min},  // absent: the default
      {0ns, 0ms},             // no limit
      {2s, 2000ms},
      {500us, 1ms},           // rounded up, never to "no limit"
      {1001us, 2ms},
  };
  for (const auto& c : cases) {
    vorn::config::LocalConfig local;
    local.WebTerminal.IdleTimeout = c.setting;
    // The -1 in the failure message stands for an absent setting, which has no count to print.
    EXPECT_EQ(vorn::app::TerminalSettings(local).IdleTimeout, c.want) << (c.setting ? c.setting->count() : -1);
  }
}

TEST(TerminalCaller, UserHeaderPeerAndForwardedChain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* user;
    const char* forwarded;  // the client address is always the peer's
  };
  // A user value that cannot be read, whether from a bad escape, from text that is not JSON or
  // from a missing name, falls back to "-" and does not fail the call. Two forwarding headers
  // whose names differ only in case are joined in order with a comma and a space.
  const Case cases[] = {
      {"user header", {{"user", "%7B%22userId%22%3A7%2C%22userName%22%3A%22%E8%BF%90%E7%BB%B4%22%7D"}}, "运维", ""},
      {"raw JSON", {{"user", R"({"userId":7,"userName":"ops"})"}}, "ops", ""},
      {"no header", {}, "-", ""},
      {"not JSON", {{"user", "ops"}}, "-", ""},
      {"bad escape", {{"user", "%zz"}}, "-", ""},
      {"no name", {{"user", R"({"userId":7})"}}, "-", ""},
      {"forwarded", {{"X-Forwarded-For", "192.0.2.7, 10.9.9.9"}}, "-", "192.0.2.7, 10.9.9.9"},
      {"forwarded twice", {{"X-Forwarded-For", "192.0.2.7"}, {"x-forwarded-for", "10.9.9.9"}}, "-",
       "192.0.2.7, 10.9.9.9"},
      {"real ip is no chain", {{"X-Real-IP", "192.0.2.8"}}, "-", ""},
  };
  for (const auto& c : cases) {
    vorn::http::Context ctx;
    ctx.PeerAddress = "10.0.0.1";
    // Add keeps repeated headers, which the case with two forwarding headers relies on.
    for (const auto& [k, v] : c.headers) ctx.RequestHeaders.Add(k, v);
    auto caller = vorn::terminal::TerminalCaller(ctx);
    EXPECT_EQ(caller.User, c.user) << c.name;
    // Holds for the cases with X-Forwarded-For or X-Real-IP too: neither header may replace the
    // peer's address.
    EXPECT_EQ(caller.ClientIP, "10.0.0.1") << c.name;
    EXPECT_EQ(caller.ForwardedFor, c.forwarded) << c.name;
  }
}

}  // namespace
