#include "server/features/terminal/terminal_handlers.hpp"

#include "server/features/terminal/terminal.hpp"
#include "server/logger/logger.hpp"

namespace vorn::controller {

http::WsRoute WebTerminal(webterminal::Settings settings) {
  http::WsRoute route;
  route.Check = [allowed = settings.AllowedOrigins](const http::Context& ctx) -> std::string {
    const std::string origin = ctx.RequestHeaders.Get("Origin");
    if (webterminal::OriginAllowed(origin, ctx.RequestHeaders.Get("Host"), allowed)) return {};
    return "websocket: request origin not allowed by Upgrader.CheckOrigin";
  };
  route.Open = [settings](const http::Context& ctx) { return webterminal::NewTerminalHandler(ctx.Query("msg"), settings); };
  route.Refused = [](const std::string& reason) { logger::Error("获取websocket连接失败:%s", reason.c_str()); };
  return route;
}

}  // namespace vorn::controller
