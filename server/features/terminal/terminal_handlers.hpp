// The web terminal route: an SSH shell carried over a WebSocket.
#pragma once

#include "server/http/websocket.hpp"

namespace vorn::controller {

http::WsRoute WebTerminal();

}  // namespace vorn::controller
