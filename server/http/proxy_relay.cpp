// The relay half of a proxied exchange: the upstream's status and header turned into the
// client's, and the body passed on piece by piece, no faster than the client takes it.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http/hop_by_hop.hpp"
#include "server/http/prompt_ack.hpp"
#include "server/http/proxy_exchange.hpp"

namespace vorn::http::wire {

// The upstream's status and header arrived: the answer goes to the client as it comes, with
// the hop-by-hop fields dropped and framing of its own (the upstream's length, else chunked
// for HTTP/1.1 clients, else until the connection closes).
void ProxyExchange::upstreamHeader() {
  stopWatching();
  auto& p = *parser_;
  auto& msg = p.get();
  ctx_->Status = static_cast<int>(msg.result_int());
  const auto connection = ConnectionListed(msg[bhttp::field::connection]);
  for (auto it = msg.begin(); it != msg.end();) {
    if (IsHopByHop(it->name_string(), connection) || it->name() == bhttp::field::content_length) {
      it = msg.erase(it);
    } else {
      ++it;
    }
  }
  const unsigned status = msg.result_int();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const unsigned version = client_->Version();
  bool framed = true;
  if (bodiless) {
    // no body, no length
  } else if (auto length = p.content_length()) {
    msg.content_length(*length);
  } else if (p.is_done()) {
    msg.content_length(0);
  } else if (version >= 11) {
    msg.chunked(true);
  } else {
    framed = false;
  }
  msg.version(version);
  msg.keep_alive(client_->KeepAliveWith(framed));
  chunk_ = state_.TakeChunk();
  serializer_.emplace(msg);
  relayPiece();
}

// Reads the next piece of the upstream's body (the first goes out with the header), then
// writes it: the upstream is read no faster than the client takes the answer.
void ProxyExchange::relayPiece() {
  auto& p = *parser_;
  if (p.is_done()) {
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    p.get().body().more = false;
    return writePiece();
  }
  p.get().body().data = chunk_.get();
  p.get().body().size = kRelayChunk;
  // What already arrived with the header (all of a small answer) is taken without a read.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    for (;;) {
      auto used = p.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0 || buffer_.size() == 0 || p.is_done()) break;
    }
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) return relayFailed(ec);
    if (p.get().body().size < kRelayChunk || p.is_done()) return pieceRead();
  }
  deadline_ = Clock::now() + target_.Timeout;
  AckPromptly(*up_);
  bhttp::async_read_some(*up_, buffer_, p, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return self->relayFailed(self->why(ec));
    self->pieceRead();
  });
}

void ProxyExchange::pieceRead() {
  auto& body = parser_->get().body();
  body.size = kRelayChunk - body.size;
  body.more = !parser_->is_done();
  if (body.size == 0 && body.more) return relayPiece();  // a chunk header, no data yet
  // An empty piece must not reach the serializer as data: in chunked framing it would be
  // the last chunk.
  body.data = body.size > 0 ? chunk_.get() : nullptr;
  writePiece();
}

void ProxyExchange::writePiece() {
  deadline_ = Clock::time_point::max();  // the client's write time-out applies now
  client_->Writing();
  bhttp::async_write(client_->Stream(), *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // The client left or stopped reading: the upstream connection is dropped with it.
      self->clientGone_ = true;
      return self->relayFailed(ec);
    }
    if (!self->serializer_->is_done()) {
      self->client_->Handling();
      return self->relayPiece();
    }
    self->relayDone();
  });
}

void ProxyExchange::relayDone() {
  if (parser_->keep_alive()) state_.upstreams.Give(key_, std::move(up_));
  up_.reset();
  state_.GiveChunk(std::move(chunk_));
  serializer_.reset();
  parser_.reset();
  logProxied();
  client_->Answered();
}
}  // namespace vorn::http::wire
