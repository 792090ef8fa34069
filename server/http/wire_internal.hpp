// Internal to the HTTP wire files: what all connections share, the checks of a request as it
// is read, and the request record made of it. Beast types appear here and nowhere outside
// server/http.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "server/http/context.hpp"
#include "server/http/server.hpp"
#include "server/utils/command.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::http::wire {

// An open WebSocket connection as the server's stop sees it.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  // The service is stopping: from any thread; the connection's handler is told on its I/O
  // thread, and the connection's close then says "going away". Idempotent.
  virtual void GoingAway() = 0;
};

// What the connections of all I/O threads share.
struct Shared {
  ServerLimits limits;
  std::shared_ptr<metrics::Metrics> metrics;  // may be empty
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

  // WebSocket connections from their start until they are gone (the handler's hold on the
  // connection included): a stop waits for them within its bound.
  std::atomic<int> websockets{0};
  // A new WebSocket connection; one that comes once the stop has begun is told at once.
  void AddWebSocket(std::weak_ptr<Upgraded> ws) {
    std::shared_ptr<Upgraded> late;
    {
      std::lock_guard lock(wsMu);
      open.remove_if([](const std::weak_ptr<Upgraded>& w) { return w.expired(); });
      if (wsEnding) late = ws.lock();
      else open.push_back(std::move(ws));
    }
    if (late) late->GoingAway();
  }
  // Tells every open WebSocket connection, and every later one, that the service is stopping.
  void EndWebSockets() {
    std::list<std::weak_ptr<Upgraded>> all;
    {
      std::lock_guard lock(wsMu);
      wsEnding = true;
      all.swap(open);
    }
    for (auto& w : all)
      if (auto ws = w.lock()) ws->GoingAway();
  }

 private:
  std::mutex mu;
  std::function<void()> resume;  // cleared when the server stops
  std::mutex wsMu;
  std::list<std::weak_ptr<Upgraded>> open;
  bool wsEnding = false;
};

namespace bhttp = boost::beast::http;

// The status a malformed or oversized request gets before the connection is closed; 0 when
// the connection just ends (the client left, a time-out).
inline unsigned StatusForReadError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:    // closed before a request
    case bhttp::error::partial_message:  // closed in the middle of one
    case bhttp::error::short_read:
    case bhttp::error::need_more:
    case bhttp::error::need_buffer:
    case bhttp::error::end_of_chunk:
    case bhttp::error::stale_parser:
      return 0;
    default:
      return 400;
  }
}

// A request whose header the server refuses before reading its body: 400 for an HTTP/1.1
// request without Host, 501 for a body framing other than a length or chunked alone (a body
// read otherwise than a proxy in front reads it is a smuggled request); 0 to go on.
inline unsigned HeadRefusal(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) return 400;
  if (auto te = req.find(bhttp::field::transfer_encoding); te != req.end()) {
    std::string_view v = te->value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!parser.chunked() || !boost::beast::iequals(v, "chunked")) return 501;
  }
  return 0;
}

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

// The request record handlers see, made of a request's header as read from the peer at
// `peer` (the body is the caller's to add). It is shared, so that a handler may defer it.
std::shared_ptr<Context> RequestContext(const bhttp::request_header<>& req, const std::string& peer);

// A socket or acceptor Asio opened, marked close-on-exec (Asio opens its sockets without the
// flag): commands the service runs inherit none of them.
template <class Socket>
void CloseOnExec(Socket& s) {
  if (s.is_open()) utils::SetCloseOnExec(s.native_handle());
}

}  // namespace vorn::http::wire
