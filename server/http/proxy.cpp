#include "server/http/proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "server/global/global.hpp"
#include "server/http/fail.hpp"
#include "server/http/hop_by_hop.hpp"
#include "server/http/middleware.hpp"
#include "server/http/prompt_ack.hpp"
#include "server/http/proxy_exchange.hpp"
#include "server/http/wire_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/url.hpp"

namespace vorn::http::wire {

namespace {

constexpr size_t kUpstreamHeaderLimit = 64 * 1024;
constexpr size_t kKeptChunks = 16;
constexpr auto kPassEvery = std::chrono::milliseconds(100);
constexpr auto kWatchClientAfter = std::chrono::milliseconds(100);

}  // namespace
void ProxyExchange::Start(const ProxyResolver& resolver) {
  std::optional<ProxyTarget> target;
  try {
    target = resolver(*ctx_);
  } catch (const std::exception&) {
    ctx_->Status = 500;
  }
  if (!target) {
    logProxied();
    return client_->Answer(*ctx_);
  }
  target_ = *target;
  key_ = utils::url::JoinHostPort(target_.Host, target_.Port);
  req_.method_string(ctx_->Method);
  req_.target(target_.Target);
  req_.version(11);
  for (const auto& [name, value] : ForwardedRequestFields(ctx_->RequestHeaders, ctx_->PeerAddress)) {
    req_.insert(name, value);
  }
  req_.set(bhttp::field::host, key_);
  req_.body() = ctx_->Body;
  req_.keep_alive(true);
  req_.prepare_payload();
  deadline_ = start_ + target_.ConnectTimeout;
  slot_ = state_.inflight.Add(weak_from_this());
  send();
}

void ProxyExchange::CheckDeadline(Clock::time_point now) {
  if (now >= deadline_) {
    if (!timedOut_) {
      timedOut_ = true;
      abandon();
    }
  } else if (!watched_ && !serializer_ && now - start_ >= kWatchClientAfter) {
    watched_ = true;
    watchClient();
  }
}

// While the upstream works, notice a client that closes its end, and give the upstream
// request up.
void ProxyExchange::watchClient() {
  watching_ = true;
  client_->Stream().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (ec) return;
    char b;
    ssize_t n = ::recv(self->client_->Stream().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      self->clientGone_ = true;
      self->abandon();
    }
  });
}

void ProxyExchange::stopWatching() {
  if (!watching_) return;
  beast::error_code ignored;
  client_->Stream().socket().cancel(ignored);
}

void ProxyExchange::send() {
  up_ = state_.upstreams.Take(key_);
  reused_ = up_ != nullptr;
  if (up_) return writeUpstream();
  connect();
}

void ProxyExchange::connect() {
  auto executor = client_->Stream().get_executor();
  up_ = std::make_unique<tcp::socket>(executor);
  resolver_.emplace(executor);
  resolver_->async_resolve(target_.Host, target_.Port,
                           [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                             if (ec || self->timedOut_ || self->clientGone_) return self->failed(self->why(ec));
                             asio::async_connect(*self->up_, results, [self](beast::error_code ec, const tcp::endpoint&) {
                               if (ec) return self->failed(self->why(ec));
                               CloseOnExec(*self->up_);
                               self->writeUpstream();
                             });
                           });
}

void ProxyExchange::writeUpstream() {
  if (clientGone_) return failed(asio::error::operation_aborted);
  if (timedOut_) return failed(beast::error::timeout);
  deadline_ = Clock::now() + target_.Timeout;
  bhttp::async_write(*up_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->retryOrFail(ec);
    self->buffer_.clear();
    self->parser_.emplace();
    self->parser_->body_limit(boost::none);  // the answer is relayed, not held
    self->parser_->header_limit(kUpstreamHeaderLimit);
    AckPromptly(*self->up_);
    bhttp::async_read_header(*self->up_, self->buffer_, *self->parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->retryOrFail(ec);
      self->upstreamHeader();
    });
  });
}

// A kept connection the upstream has closed in the meantime: one more try on a new one.
void ProxyExchange::retryOrFail(beast::error_code ec) {
  if (reused_ && !clientGone_ && !timedOut_ &&
      (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
       ec == asio::error::eof)) {
    beast::error_code ignored;
    up_->close(ignored);
    up_.reset();
    reused_ = false;
    connect();
    return;
  }
  failed(why(ec));
}
// A failed exchange: the upstream connection goes (it is in an unknown state) and the
// failure is logged.
void ProxyExchange::dropUpstream(beast::error_code ec) {
  if (up_) {
    beast::error_code ignored;
    up_->close(ignored);
    up_.reset();
  }
  if (clientGone_) {
    Fail(logger::Level::Error, "proxy error", "context canceled");
  } else {
    Fail(logger::Level::Error, "proxy error", ec);
  }
}

// The exchange broke after the answer began: nothing can be said to the client any more, so
// both connections close.
void ProxyExchange::relayFailed(beast::error_code ec) {
  dropUpstream(ec);
  logProxied();
  client_->Close();
}

// The exchange broke before any of the answer went out: the client gets 502.
void ProxyExchange::failed(beast::error_code ec) {
  dropUpstream(ec);
  ctx_->Status = 502;
  if (ctx_->Metrics) ctx_->Metrics->ProxyUpstreamError();
  ctx_->ResponseHeaders = Headers();
  ctx_->ResponseBody.clear();
  logProxied();
  stopWatching();
  client_->Answer(*ctx_);
}

// The request-log lines of a proxied request, written on a worker, off the I/O thread; at
// levels where no line would be written, no worker is woken. The worker gets a copy of what
// the log reads, as the context's answer may still be on its way out.
void ProxyExchange::logProxied() {
  if (slot_) {
    state_.inflight.Remove(*slot_);
    slot_.reset();
  }
  auto latency = Clock::now() - start_;
  CountRequest(*ctx_, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
  if (ctx_->Status < 500 && ctx_->Errors.empty() && !logger::Enabled(logger::Level::Debug)) return;
  auto logged = std::make_shared<Context>();
  logged->Method = ctx_->Method;
  logged->Target = ctx_->Target;
  logged->Path = ctx_->Path;
  logged->RequestHeaders = ctx_->RequestHeaders;
  logged->PeerAddress = ctx_->PeerAddress;
  logged->Status = ctx_->Status;
  global::PostBlocking([logged, latency] {
    LogRequest(*logged, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
  });
}

ProxyState::ProxyState(asio::io_context& ioc)
    : inflight(kPassEvery, [](ProxyExchange& e, Clock::time_point now) { e.CheckDeadline(now); }, ioc) {}

std::unique_ptr<char[]> ProxyState::TakeChunk() {
  if (chunks_.empty()) return std::unique_ptr<char[]>(new char[kRelayChunk]);
  auto c = std::move(chunks_.back());
  chunks_.pop_back();
  return c;
}

void ProxyState::GiveChunk(std::unique_ptr<char[]> c) {
  if (c && chunks_.size() < kKeptChunks) chunks_.push_back(std::move(c));
}

void StartProxy(std::shared_ptr<ProxyClient> client, std::shared_ptr<Context> ctx, const ProxyResolver& resolver,
                ProxyState& state) {
  std::make_shared<ProxyExchange>(std::move(client), std::move(ctx), state)->Start(resolver);
}

}  // namespace vorn::http::wire
