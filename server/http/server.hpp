// The HTTP/1.1 server: accepts, parses, keeps connections alive, and hands each request to
// the worker pool; handlers never run on the I/O threads.
#pragma once

#include <memory>
#include <string>

#include "server/http/router.hpp"
#include "server/utils/result.hpp"

namespace vorn::http {

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router);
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
  // Stops all I/O.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
