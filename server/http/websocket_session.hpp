// The hand-over of a connection upgraded to WebSocket: the decision on the upgrade request,
// then the WebSocket session that runs the connection with its route's handler.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "server/http/context.hpp"
#include "server/http/websocket.hpp"
#include "server/http/wire_fwd.hpp"

namespace vorn::http::wire {

// What becomes of an upgrade request to a WebSocket route: the handler that takes the
// connection, or (without one) the status the request is refused with.
struct UpgradeDecision {
  std::shared_ptr<WsHandler> handler;
  unsigned status = 0;
};

// Decides on the I/O thread (the route's checks must not block). A request that is no upgrade
// gets 400 and one the route's check refuses 403: the route's refusal line, then the
// request-log line, are written on a worker. A route that makes no handler gets 500, unlogged.
// The context records the status (101 when accepted); the refusal's answer counts it.
UpgradeDecision DecideUpgrade(const WsRoute& route, const boost::beast::http::request_header<>& req,
                              const std::shared_ptr<Context>& ctx);

// Accepts the upgrade of req on the socket and runs the connection with the handler; the slot
// goes with it. `logged` is the request as the request log writes it when the connection ends.
void RunWebSocket(boost::asio::ip::tcp::socket socket,
                  boost::beast::http::request<boost::beast::http::string_body> req,
                  std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionSlot> slot,
                  std::shared_ptr<Context> logged);

}  // namespace vorn::http::wire
