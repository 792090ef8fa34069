// The web terminal route: an SSH shell carried over a WebSocket.
#pragma once

#include "server/features/terminal/terminal.hpp"
#include "server/http/websocket.hpp"

namespace vorn::terminal {

// The route of the web terminal, with the terminal's settings.
http::WsRoute WebTerminal(terminal::Settings settings);

// Who opens a terminal: the user header's user name ("-" without a readable one) and the
// request's client address.
terminal::Caller TerminalCaller(const http::Context& ctx);

}  // namespace vorn::terminal
