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

namespace vorn::webterminal {

using SSHClient = model::SSHClient;
using Resize = model::Resize;

// base64 of JSON; the address and the password must be there.
Result<SSHClient> DecodedMsg(std::string_view msg);
Result<Resize> DecodeResize(std::string_view json);

struct Settings {
  std::string KnownHosts = "./known_hosts";           // known_hosts
  std::chrono::milliseconds LoginTimeout{15000};     // login_timeout
  std::vector<std::string> AllowedOrigins;           // allowed_origins
};

// The cipher names offered, in order, of those this SSH library knows.
const std::vector<std::string>& OfferedCiphers();

// Whether an upgrade's Origin header may open a terminal: one of the allowed origins; or, with
// none configured, an origin whose host is the request's Host. No Origin: accepted.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// The handler of one terminal connection (the route's WebSocket handler).
std::shared_ptr<http::WsHandler> NewTerminalHandler(std::string msg, Settings settings);

// The detailed form of an error text that the terminal's log lines print.
std::string ErrorDetail(const std::string& text);

}  // namespace vorn::webterminal
