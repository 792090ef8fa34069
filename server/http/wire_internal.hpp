// Internal to the HTTP wire files (server.cpp, websocket.cpp): what all connections share, and
// the hand-over of an upgraded connection. Beast types appear here and nowhere outside
// server/http.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "server/http/server.hpp"
#include "server/http/websocket.hpp"

namespace vorn::http::wire {

// What the connections of all I/O threads share.
struct Shared {
  ServerLimits limits;
  std::atomic<int> connections{0};
  std::atomic<int> active{0};  // requests read and not yet answered
  std::atomic<bool> draining{false};
  // Set while accepting is paused at the connection cap; a closing connection resumes it.
  std::atomic<bool> acceptPaused{false};

  void ResumeAccept() {
    std::lock_guard lock(mu);
    if (resume) resume();
  }
  void SetResume(std::function<void()> f) {
    std::lock_guard lock(mu);
    resume = std::move(f);
  }

 private:
  std::mutex mu;
  std::function<void()> resume;  // cleared when the server stops
};

// Counts a connection for as long as it lives (the cap on open connections, resuming accepts).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    int left = shared_->connections.fetch_sub(1) - 1;
    if (left < shared_->limits.MaxConnections && shared_->acceptPaused.exchange(false)) shared_->ResumeAccept();
  }
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Accepts the upgrade of req on the socket and runs the connection with the handler; the slot
// goes with it. `logged` is the request as the request log writes it when the connection ends.
void RunWebSocket(boost::asio::ip::tcp::socket socket,
                  boost::beast::http::request<boost::beast::http::string_body> req,
                  std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionSlot> slot,
                  std::shared_ptr<Context> logged);

}  // namespace vorn::http::wire
