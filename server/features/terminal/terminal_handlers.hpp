// The web terminal route: an SSH shell carried over a WebSocket.
#pragma once

#include "server/features/terminal/terminal.hpp"
#include "server/http/websocket.hpp"

namespace vorn::controller {

// The route of the web terminal, with the terminal's settings.
http::WsRoute WebTerminal(webterminal::Settings settings);

}  // namespace vorn::controller
