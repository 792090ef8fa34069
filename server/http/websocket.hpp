// WebSocket routes: what a handler sees of an upgraded connection. The wire (Beast) stays in
// server/http; handlers get a thread-safe connection and the messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/http/context.hpp"

namespace vorn::http {

// An upgraded connection. Every call is safe from any thread.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues a message; false once the connection is closed or closing.
  virtual bool Send(std::string data, bool binary) = 0;
  // Bytes queued and not yet written.
  virtual size_t Queued() const = 0;
  // Waits until at most `bytes` are queued, the connection closes, Wake is called, or the time
  // is up; true when the queue is that short.
  virtual bool WaitQueuedAtMost(size_t bytes, std::chrono::milliseconds max) = 0;
  // Ends the current (or the next) WaitQueuedAtMost early: something else needs the waiter.
  virtual void Wake() = 0;
  // Sends what is queued, then a close frame, then closes. Idempotent.
  virtual void Close() = 0;
};

// What a WebSocket route does with its connection. OnMessage, OnClose and OnShutdown run on an
// I/O thread and must not block; OnClose comes once, with the reason reading ended and whether
// that was a normal end: the peer's closing handshake with code 1000 (normal), 1001 (going
// away) or none. OnShutdown comes at most once, after OnOpen and before OnClose, when the
// service stops: the handler ends its work and closes the connection (whose close frame then
// says 1001, going away); the stop waits for the connection, and for the handler to let it go,
// up to its bound.
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual void OnOpen(std::shared_ptr<WsConn> conn) = 0;
  virtual void OnMessage(std::string data, bool binary) = 0;
  virtual void OnClose(const std::string& reason, bool normal) = 0;
  virtual void OnShutdown() = 0;
};

struct WsRoute {
  // Decides the upgrade on the I/O thread (it must not block): an empty text accepts; another
  // text refuses it with 403 and is the reason logged.
  std::function<std::string(const Context&)> Check;
  // Makes the handler of an accepted upgrade.
  std::function<std::shared_ptr<WsHandler>(const Context&)> Open;
  // Logs a refused upgrade (on a worker).
  std::function<void(const std::string& reason)> Refused;
};

}  // namespace vorn::http
