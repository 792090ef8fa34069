// The HTTP/1.1 server: accepts, parses, keeps connections alive, and hands each request to
// the worker pool; handlers never run on the I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http/router.hpp"
#include "server/utils/result.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::http {

// What a client connection may take. Past a limit the client gets the standard status (431,
// 413) or, for a time-out, the connection is closed.
struct ServerLimits {
  // Request line and header fields together; at most 65,000 (a single field of a request must
  // stay below 64 KiB).
  size_t MaxHeaderBytes = 32 * 1024;
  uint64_t MaxBodyBytes = 64ull * 1024 * 1024;
  // From the connection's start (or a kept connection's first byte) to the end of the header.
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // From the end of the header to the end of the body.
  std::chrono::milliseconds ReadTimeout{60000};
  // A kept connection waiting for its next request.
  std::chrono::milliseconds IdleTimeout{60000};
  // Each write of an answer (for a proxied answer, each piece of it).
  std::chrono::milliseconds WriteTimeout{30000};
  // Open client connections; past it the server stops accepting until one closes.
  int MaxConnections = 10000;

  static constexpr size_t kMaxHeaderBytesCap = 65000;
};

class HttpServer {
 public:
  // metrics, when given, counts the requests, refusals and open connections.
  explicit HttpServer(std::shared_ptr<const Router> router, ServerLimits limits = {},
                      std::shared_ptr<metrics::Metrics> metrics = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port ("localhost" resolves to 127.0.0.1).
  vorn::Error Listen(const std::string& host, const std::string& port);
  // The bound address as ip:port.
  std::string ListenAddress() const;
  // Starts accepting on ioThreads I/O threads.
  void Start(int ioThreads = 1);
  // Stops accepting new connections; open ones go on.
  void CloseListener();
  // Stops accepting, closes idle connections, answers the requests in flight (with
  // Connection: close), tells the WebSocket connections' handlers that the service stops, and
  // waits for the requests and the WebSocket connections up to the bound. True when none was
  // left.
  bool Drain(std::chrono::milliseconds bound);
  // Requests read and not yet answered; open client connections; WebSocket connections not
  // yet gone.
  int ActiveRequests() const;
  int OpenConnections() const;
  int OpenWebSockets() const;
  // Stops all I/O.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
