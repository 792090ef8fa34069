// Proxied routes: the request passed on to an upstream HTTP server and its answer relayed to
// the client piece by piece, all asynchronous on the client connection's I/O thread, without a
// worker; the upstream connections kept alive for the next exchange of the same thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>
#include <vector>

#include "server/http/context.hpp"
#include "server/http/deadline_sweep.hpp"
#include "server/http/router.hpp"
#include "server/http/upstream_pool.hpp"
#include "server/http/wire_fwd.hpp"

namespace vorn::http::wire {

// What an exchange needs of the client connection whose request it passes on (the HTTP
// session). Called on that connection's I/O thread.
class ProxyClient {
 public:
  virtual boost::beast::tcp_stream& Stream() = 0;
  // The HTTP version of the client's request (10, 11).
  virtual unsigned Version() const = 0;
  // Whether the connection may stay open after an answer that is framed (has a length or
  // chunks) or not (ends with the connection); the answer is sent with that.
  virtual bool KeepAliveWith(bool framed) = 0;
  // A piece of the answer goes out (the client's write time-out runs), or the next piece is
  // awaited from the upstream (no client time-out runs).
  virtual void Writing() = 0;
  virtual void Handling() = 0;
  // Sends the context's answer (a failure found before any of the upstream's answer went out).
  virtual void Answer(Context& ctx) = 0;
  // The relayed answer is all out: the next request, or the end of the connection.
  virtual void Answered() = 0;
  virtual void Close() = 0;

 protected:
  ~ProxyClient() = default;
};

// What the proxy keeps on each I/O thread, used only on that thread: the kept upstream
// connections; the exchanges in flight, where a pass every 100 ms gives up those past their
// deadline and starts watching the client of those that have been waiting a while (a client
// that leaves cancels its exchange), so that quick exchanges cost no timer and no watch of
// their own; and relay buffers, kept for the next exchange instead of allocated per answer.
class ProxyState {
 public:
  explicit ProxyState(boost::asio::io_context& ioc);
  UpstreamPool upstreams;
  DeadlineSweep<ProxyExchange, boost::asio::steady_timer> inflight;
  std::unique_ptr<char[]> TakeChunk();
  void GiveChunk(std::unique_ptr<char[]> c);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
};

// Passes the client's request (read whole in ctx) on to the upstream the resolver names and
// relays the answer, or answers it as the context stands when the resolver names none, or
// with 502 when the exchange fails before the answer began. The request log gets its line.
void StartProxy(std::shared_ptr<ProxyClient> client, std::shared_ptr<Context> ctx, const ProxyResolver& resolver,
                ProxyState& state);

}  // namespace vorn::http::wire
