// The exchange behind a proxied route, shared by its two halves: proxy.cpp sends the request
// upstream (connecting or reusing a kept connection, retrying once on a stale one, giving up at
// the deadline or when the client leaves) and ends the exchange; proxy_relay.cpp relays the
// upstream's answer to the client piece by piece.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/http/proxy.hpp"

namespace vorn::http::wire {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The size of one relayed piece (and of each relay buffer).
constexpr size_t kRelayChunk = 64 * 1024;

// One proxied exchange: the request to send, the answer relayed piece by piece, the upstream
// connection it uses. Everything of it happens on the client connection's I/O thread.
class ProxyExchange : public std::enable_shared_from_this<ProxyExchange> {
 public:
  ProxyExchange(std::shared_ptr<ProxyClient> client, std::shared_ptr<Context> ctx, ProxyState& state)
      : client_(std::move(client)), ctx_(std::move(ctx)), state_(state), start_(Clock::now()) {}

  void Start(const ProxyResolver& resolver);
  // The in-flight pass: gives the exchange up past its deadline, or starts watching the client
  // once the upstream has been working a while.
  void CheckDeadline(Clock::time_point now);

 private:
  void send();
  void connect();
  void writeUpstream();
  void retryOrFail(beast::error_code ec);
  void upstreamHeader();
  void relayPiece();
  void pieceRead();
  void writePiece();
  void relayDone();
  void dropUpstream(beast::error_code ec);
  void relayFailed(beast::error_code ec);
  void failed(beast::error_code ec);
  void logProxied();
  void watchClient();
  void stopWatching();

  // Gives the upstream step in progress up; its handler sees operation_aborted.
  void abandon() {
    beast::error_code ignored;
    if (up_) up_->cancel(ignored);
    if (resolver_) resolver_->cancel();
  }
  beast::error_code why(beast::error_code ec) const { return timedOut_ ? beast::error::timeout : ec; }

  std::shared_ptr<ProxyClient> client_;
  std::shared_ptr<Context> ctx_;
  ProxyState& state_;
  std::string key_;
  ProxyTarget target_;
  bhttp::request<bhttp::string_body> req_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer_;
  std::unique_ptr<char[]> chunk_;
  beast::flat_buffer buffer_;
  std::unique_ptr<tcp::socket> up_;
  std::optional<tcp::resolver> resolver_;
  bool reused_ = false;
  bool clientGone_ = false;
  bool timedOut_ = false;
  bool watched_ = false;   // the watch of the client has been started
  bool watching_ = false;  // and is pending
  std::optional<DeadlineSweep<ProxyExchange, asio::steady_timer>::Slot> slot_;
  Clock::time_point start_;
  Clock::time_point deadline_;
};

}  // namespace vorn::http::wire
