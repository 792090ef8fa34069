// The web terminal: an SSH login with a shell on a pseudo-terminal, relayed to a browser over a
// WebSocket. All SSH work of a connection runs on a thread of its own; the WebSocket side only
// queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/websocket.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::terminal {

using SSHClient = model::SSHClient;
using Resize = model::Resize;

// base64 of JSON; the address and the password must be there.
Result<SSHClient> DecodedMsg(std::string_view msg);
Result<Resize> DecodeResize(std::string_view json);

struct Settings {
  std::string KnownHosts = "./known_hosts";           // known_hosts
  std::chrono::milliseconds LoginTimeout{15000};     // login_timeout
  std::vector<std::string> AllowedOrigins;           // allowed_origins
  // A session without input from the browser for this long is told so and closed; 0: no limit.
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(30)};  // idle_timeout
  // Counts the open sessions (may be empty).
  std::shared_ptr<metrics::Metrics> Metrics;
};

// Who opened a terminal, as the upgrade request tells: the platform user's name ("-" when the
// request carries no readable user header), the address of the connection's peer, and the
// X-Forwarded-For chain the request carried (empty without one): what the proxies in front, or
// the client itself, say it came from.
struct Caller {
  std::string User = "-";
  std::string ClientIP;
  std::string ForwardedFor;
};

// How a session ended, as its audit line names it.
enum class EndReason {
  BadRequest,    // the login document did not decode or lacked the address or password
  LoginFailed,   // no SSH login: connection, host key, handshake or password
  ShellFailed,   // logged in, but no pseudo-terminal or shell
  ClientClosed,  // the browser closed the WebSocket or its connection broke
  IdleTimeout,   // no input from the browser for the idle limit
  SshEnded,      // the shell exited or the host ended the connection
  BadInput,      // a window size that is not JSON, or more queued input than the session takes
  Error,         // writing to the shell or resizing its terminal failed
  Shutdown,      // the service stopped
};
const char* EndReasonName(EndReason reason);

// What the audit line of one session records; never anything typed or shown, nor the password.
struct SessionAudit {
  Caller Who;
  std::string Host = "-";  // the login document's address ("-" when it did not decode)
  std::string Port = "-";
  std::string Start;       // local time the session began, YYYY-MM-DD hh:mm:ss
  std::chrono::nanoseconds Duration{0};  // written to the millisecond
  uint64_t BytesToHost = 0;     // the input written to the shell
  uint64_t BytesToBrowser = 0;  // the shell's output sent to the browser
  EndReason End = EndReason::Error;
};

// The audit line's message: "terminal session" and key=value pairs, each value quoted the way
// the log quotes its own; forwarded_for follows client_ip only when the request had a chain.
std::string AuditLine(const SessionAudit& audit);

// The text message an idle session gets before it is closed.
std::string IdleNotice(std::chrono::milliseconds limit);
// The text message a session gets before it is closed because the service stops.
std::string ShutdownNotice();

// The cipher names offered, in order, of those this SSH library knows.
const std::vector<std::string>& OfferedCiphers();

// Whether an upgrade's Origin header may open a terminal: one of the allowed origins; or, with
// none configured, an origin whose host is the request's Host. No Origin: accepted.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// The handler of one terminal connection (the route's WebSocket handler).
std::shared_ptr<http::WsHandler> NewTerminalHandler(std::string msg, Caller caller, Settings settings);

// The detailed form of an error text that the terminal's log lines print.
std::string ErrorDetail(const std::string& text);

}  // namespace vorn::terminal
