// The HTTP session of a client connection: it reads each request, makes the request context,
// hands the request to a worker, to the proxy or to a WebSocket session, writes the answers and
// keeps the connection alive between requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "server/http/wire_fwd.hpp"

namespace vorn::http::wire {

// Serves a newly accepted connection (already counted in shared.connections) on the loop that
// owns its socket.
void RunHttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const Router> router,
                    std::shared_ptr<Shared> shared, IoLoop& loop);

// The loop's pass over its connections: closes the session if it is past its deadline (header,
// body, idle, write or lingering time-out).
void CheckSessionDeadline(HttpSession& session, std::chrono::steady_clock::time_point now);

// The server drains: closes the session if it waits for a request of which no byte has come.
void CloseIfWaiting(HttpSession& session);

}  // namespace vorn::http::wire
