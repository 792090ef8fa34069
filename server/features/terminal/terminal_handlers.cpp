/*
 * Builds the WebSocket route that leads to a terminal session: one callback vets the request's
 * origin, one creates the session's handler from the msg query parameter and the caller's
 * identity, and one logs refusals. Each callback holds copies of the settings it needs, so the
 * route does not depend on the argument outliving this call.
 */
#include "server/features/terminal/terminal_handlers.hpp"

#include "server/features/terminal/terminal.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"

namespace vorn::terminal {

terminal::Caller TerminalCaller(const http::Context& ctx) {
  terminal::Caller caller;
  // No user, or one with an empty name, leaves Caller's default "-" in place.
  if (auto user = service::GetUserInfo(ctx); user && !user->UserName.empty()) caller.User = user->UserName;
  // The connection's own peer: a forwarding header is the client's word, recorded beside it.
  caller.ClientIP = ctx.PeerAddress;
  caller.ForwardedFor = ctx.RequestHeaders.Joined("X-Forwarded-For");
  return caller;
}

http::WsRoute WebTerminal(terminal::Settings settings) {
  http::WsRoute route;
  // An empty text means accepted; any other text is the reason for refusal.
  route.Check = [allowed = settings.AllowedOrigins](const http::Context& ctx) -> std::string {
    const std::string origin = ctx.RequestHeaders.Get("Origin");
    if (terminal::OriginAllowed(origin, ctx.RequestHeaders.Get("Host"), allowed)) return {};
    return "websocket: request origin not allowed by Upgrader.CheckOrigin";
  };
  route.Open = [settings](const http::Context& ctx) {
    return terminal::NewTerminalHandler(ctx.Query("msg"), TerminalCaller(ctx), settings);
  };
  route.Refused = [](const std::string& reason) { logger::Error("获取websocket连接失败:%s", reason.c_str()); };
  return route;
}

}  // namespace vorn::terminal
