// The listening socket of the HTTP server: it accepts connections and deals them to the I/O
// loops in turn, pausing at the cap on open connections until one closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/http/wire_fwd.hpp"
#include "server/utils/result.hpp"

namespace vorn::http::wire {

class Listener {
 public:
  // The acceptor lives on the first loop, whose thread alone runs Accept and Close; the loops
  // may grow until accepting starts.
  Listener(const std::vector<std::unique_ptr<IoLoop>>& loops, std::shared_ptr<const Router> router,
           std::shared_ptr<Shared> shared);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on host:port ("localhost" resolves to 127.0.0.1; an empty host is every
  // address, an empty port any free one). Called before the loops run.
  vorn::Error Listen(const std::string& host, const std::string& port);
  // The bound address as ip:port.
  const std::string& Address() const { return address_; }

  // Accepts the next connection unless one is awaited, the cap is reached or the socket closed.
  void Accept();
  // Closes the listening socket.
  void Close();
  // Runs Accept on the first loop's thread, from any thread.
  void PostAccept();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string address_;
};

}  // namespace vorn::http::wire
