#include "server/http/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "server/global/global.hpp"
#include "server/http/fail.hpp"
#include "server/http/io_loop.hpp"
#include "server/http/middleware.hpp"
#include "server/http/proxy.hpp"
#include "server/http/router.hpp"
#include "server/http/websocket_session.hpp"
#include "server/http/wire_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::http::wire {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

const char* statusLine(unsigned status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    case 501: return "501 Not Implemented";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
  }
  return "error";
}

}  // namespace

std::shared_ptr<Context> RequestContext(const bhttp::request_header<>& req, const std::string& peer) {
  auto ctx = std::make_shared<Context>();
  ctx->Method = std::string(req.method_string());
  ctx->Target = std::string(req.target());
  std::string_view target = req.target();
  auto q = target.find('?');
  ctx->Path = PathUnescape(target.substr(0, q));
  if (q != std::string_view::npos) ctx->RawQuery = std::string(target.substr(q + 1));
  for (const auto& f : req) ctx->RequestHeaders.Add(std::string(f.name_string()), std::string(f.value()));
  ctx->PeerAddress = peer;
  ctx->VersionMinor = req.version() % 10;
  return ctx;
}

class HttpSession final : public ProxyClient, public std::enable_shared_from_this<HttpSession> {
 public:
  // Waiting: no byte of the next request yet. Header, Body: reading it. Handling: a handler
  // or the upstream works. Writing: an answer goes out. Lingering: the last answer is out and
  // what the client still sends is read and dropped, so that closing does not reset the
  // connection before the client has read the answer.
  enum class Phase { Waiting, Header, Body, Handling, Writing, Lingering, Closed };

  HttpSession(tcp::socket&& socket, std::shared_ptr<const Router> router, std::shared_ptr<Shared> shared,
              IoLoop& loop)
      : stream_(std::move(socket)),
        router_(std::move(router)),
        loop_(loop),
        shared_(shared),
        slot_(std::make_unique<ConnectionSlot>(std::move(shared))) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }

  ~HttpSession() {
    if (counted_) shared_->active.fetch_sub(1);
  }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->loop_.sessions.Add(self);
      self->readHeader(false);
    });
  }

  void CheckDeadline(Clock::time_point now) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Waiting && buffer_.size() > 0) {
      // The first bytes of a request arrived: its header must now come within its time-out.
      phase_ = Phase::Header;
      deadline_ = std::min(deadline_, now + limits().ReadHeaderTimeout);
    }
    if (now >= deadline_) close();
  }

  void CloseIfWaiting() {
    if (phase_ == Phase::Waiting && buffer_.size() == 0) close();
  }

  // ---- for the proxied exchange of this connection's request ----

  beast::tcp_stream& Stream() override { return stream_; }
  unsigned Version() const override { return version_; }
  bool KeepAliveWith(bool framed) override {
    keepAlive_ = keepAlive_ && framed && !shared_->draining.load();
    return keepAlive_;
  }
  void Writing() override { setPhase(Phase::Writing, Clock::now() + limits().WriteTimeout); }
  void Handling() override { setPhase(Phase::Handling, Clock::time_point::max()); }
  void Answer(Context& ctx) override { write(ctx); }
  void Answered() override { answered(); }
  void Close() override { close(); }

 private:
  const ServerLimits& limits() const { return shared_->limits; }

  void setPhase(Phase p, Clock::time_point deadline) {
    phase_ = p;
    deadline_ = deadline;
  }

  void readHeader(bool kept);
  void onHeader(beast::error_code ec);
  void upgrade(const WsRoute& route);
  void readBody();
  void readFailed(beast::error_code ec);
  void onRead(beast::error_code ec);
  void serveHere(const std::shared_ptr<Context>& ctx);
  void write(Context& ctx);
  void sendResponse();
  void answerError(unsigned status, const Context* ctx = nullptr);
  void onWrite(beast::error_code ec);
  void answered();
  void lingerClose();
  void discard();
  void close();

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  IoLoop& loop_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string peer_;
  Phase phase_ = Phase::Waiting;
  Clock::time_point deadline_ = Clock::time_point::max();
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool large_ = false;  // the request's body or its answer took kLargeRequestBytes or more
  bool counted_ = false;
  std::unique_ptr<std::array<char, 4096>> drop_;
  size_t dropped_ = 0;
};

// kept: a kept-alive connection waits for its next request (idle time-out until its first
// byte); otherwise the header must be complete within its time-out from now.
void HttpSession::readHeader(bool kept) {
  const auto now = Clock::now();
  if (kept && buffer_.size() == 0) {
    setPhase(Phase::Waiting, now + limits().IdleTimeout);
  } else {
    setPhase(kept ? Phase::Header : Phase::Waiting, now + limits().ReadHeaderTimeout);
  }
  parser_.emplace();
  parser_->body_limit(limits().MaxBodyBytes);
  parser_->header_limit(static_cast<std::uint32_t>(limits().MaxHeaderBytes));
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (ec) return readFailed(ec);
  const auto& req = parser_->get();
  version_ = req.version();
  if (unsigned refused = HeadRefusal(*parser_)) return answerError(refused);
  setPhase(Phase::Body, Clock::now() + limits().ReadTimeout);
  if (req.method() == bhttp::verb::get && router_->HasWebSockets()) {
    std::string_view target = req.target();
    const std::string path = PathUnescape(target.substr(0, target.find('?')));
    if (const WsRoute* ws = router_->FindWebSocket("GET", path)) return upgrade(*ws);
  }
  if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
    // The client waits for leave to send its body.
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
    bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->readBody();
    });
    return;
  }
  readBody();
}

// A WebSocket route: the upgrade refused with the standard status, or the connection handed
// over to a WebSocket session (with its place under the connection cap).
void HttpSession::upgrade(const WsRoute& route) {
  auto ctx = RequestContext(parser_->get(), peer_);
  ctx->Metrics = shared_->metrics.get();
  ctx->Route = ctx->Path;  // a WebSocket route
  UpgradeDecision decision = DecideUpgrade(route, parser_->get(), ctx);
  if (!decision.handler) return answerError(decision.status, ctx.get());
  setPhase(Phase::Closed, Clock::time_point::max());
  RunWebSocket(stream_.release_socket(), parser_->release(), std::move(decision.handler), std::move(slot_),
               std::move(ctx));
}

void HttpSession::readBody() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

// A request that could not be read: the standard status for a malformed or oversized one,
// else (the client left, a time-out) the connection just ends.
void HttpSession::readFailed(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  unsigned status = StatusForReadError(ec);
  if (status == 0) return close();
  Fail(logger::Level::Debug, "refused a request from " + peer_ + " with " + std::to_string(status), ec);
  answerError(status);
}

void HttpSession::onRead(beast::error_code ec) {
  if (ec) return readFailed(ec);
  auto req = parser_->release();
  keepAlive_ = req.keep_alive();
  head_ = req.method() == bhttp::verb::head;
  setPhase(Phase::Handling, Clock::time_point::max());
  counted_ = true;
  shared_->active.fetch_add(1);

  auto ctx = RequestContext(req, peer_);
  ctx->Metrics = shared_->metrics.get();
  ctx->Body = std::move(req.body());
  large_ = ctx->Body.size() >= global::kLargeRequestBytes;
  if (const ProxyResolver* resolver = router_->FindProxy(ctx->Method, ctx->Path)) {
    ctx->Route = ctx->Path;
    return StartProxy(shared_from_this(), ctx, *resolver, loop_.proxy);
  }
  ctx->DeferHook = [self = shared_from_this()](std::shared_ptr<Context> c, std::function<void(Context&)> fill) {
    global::PostBlocking([self, c, fill = std::move(fill)] {
      try {
        fill(*c);
      } catch (const std::exception& e) {
        Recover(*c, e.what());
      } catch (...) {
        Recover(*c, "unknown exception");
      }
      CountRequest(*c, Clock::now() - c->Start);
      if (c->Status < 500) LogRequest(*c, Clock::now() - c->Start);
      asio::post(self->stream_.get_executor(), [self, c] { self->write(*c); });
    });
  };
  const global::Lane lane = router_->LaneOf(ctx->Method, ctx->Path);
  if (lane == global::Lane::Inline) return serveHere(ctx);
  bool queued = global::TryPostRequest(lane, [self = shared_from_this(), ctx] {
    self->router_->Serve(*ctx);
    if (ctx->Deferred) return;  // answered by its finisher
    asio::post(self->stream_.get_executor(), [self, ctx] { self->write(*ctx); });
  });
  if (!queued) {
    static std::atomic<int64_t> lastLogged{0};
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    if (lastLogged.exchange(sec) != sec) {
      global::PostBlocking([] { logger::Error("http: every worker is busy and the queue is full: answering 503"); });
    }
    ctx->Route = ctx->Path;  // a route's lane
    answerError(503, ctx.get());
  }
}

// A request whose route never blocks: served on this I/O thread and answered at once.
void HttpSession::serveHere(const std::shared_ptr<Context>& ctx) {
  try {
    router_->Serve(*ctx);
  } catch (const std::exception& e) {
    // Past the recovery middleware: nothing sensible to answer.
    logger::Error("http: request handling failed: %s", e.what());
    return close();
  } catch (...) {
    logger::Error("http: request handling failed: unknown exception");
    return close();
  }
  if (ctx->Deferred) return;  // answered by its finisher
  write(*ctx);
}

void HttpSession::write(Context& ctx) {
  if (phase_ == Phase::Closed) return;
  res_.emplace();
  res_->version(version_);
  res_->result(static_cast<unsigned>(ctx.Status));
  for (const auto& [name, value] : ctx.ResponseHeaders.Fields()) res_->insert(name, value);
  if (!ctx.ResponseHeaders.Has("Content-Type") && !ctx.ResponseBody.empty()) {
    res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res_->body() = std::move(ctx.ResponseBody);
  large_ = large_ || res_->body().size() >= global::kLargeRequestBytes;
  keepAlive_ = keepAlive_ && !shared_->draining.load();
  res_->keep_alive(keepAlive_);
  res_->prepare_payload();
  if (head_) res_->body().clear();
  sendResponse();
}

void HttpSession::sendResponse() {
  setPhase(Phase::Writing, Clock::now() + limits().WriteTimeout);
  serializer_.emplace(*res_);
  if (head_) serializer_->split(true);
  auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); };
  if (head_) {
    bhttp::async_write_header(stream_, *serializer_, std::move(done));
  } else {
    bhttp::async_write(stream_, *serializer_, std::move(done));
  }
}

// The standard answer to a request the server refuses itself; the connection then closes.
// It is counted as any answer: for the request ctx when there is one, else (a request refused
// while it was read) as unmatched, with its method when the request line was read.
void HttpSession::answerError(unsigned status, const Context* ctx) {
  keepAlive_ = false;
  head_ = false;
  res_.emplace();
  res_->version(version_ == 10 ? 10 : 11);
  res_->result(status);
  res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (status == 503) res_->set(bhttp::field::retry_after, "1");
  res_->body() = statusLine(status);
  if (auto* m = shared_->metrics.get()) {
    if (status == 431) m->Rejected("header_too_large");
    if (status == 413) m->Rejected("body_too_large");
    if (status == 503) m->Rejected("queue_full");
    if (ctx) {
      m->Request(ctx->Route, ctx->Method, static_cast<int>(status), Clock::now() - ctx->Start);
    } else {
      // Refused the moment the fault is seen: no time of its own to speak of.
      const std::string_view method = parser_ ? std::string_view(parser_->get().method_string()) : std::string_view();
      m->Request({}, method, static_cast<int>(status), std::chrono::nanoseconds(0));
    }
  }
  res_->keep_alive(false);
  res_->prepare_payload();
  sendResponse();
}

void HttpSession::onWrite(beast::error_code ec) {
  serializer_.reset();
  res_.reset();
  // What a large request took (its body, the handler's work, the answer) is all freed by now.
  if (large_) {
    large_ = false;
    global::GiveMemoryBack();
  }
  if (ec) return close();
  answered();
}

// The answer is out: the next request, or the end of the connection.
void HttpSession::answered() {
  if (counted_) {
    counted_ = false;
    shared_->active.fetch_sub(1);
  }
  if (!keepAlive_ || shared_->draining.load()) return lingerClose();
  readHeader(true);
}

void HttpSession::lingerClose() {
  setPhase(Phase::Lingering, Clock::now() + kLinger);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  discard();
}

void HttpSession::discard() {
  if (!drop_) drop_ = std::make_unique<std::array<char, 4096>>();
  stream_.socket().async_read_some(asio::buffer(*drop_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->dropped_ += n;
    if (ec || self->dropped_ > kLingerBytes) return self->close();
    self->discard();
  });
}

void HttpSession::close() {
  setPhase(Phase::Closed, Clock::time_point::max());
  if (!stream_.socket().is_open()) return;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void RunHttpSession(tcp::socket&& socket, std::shared_ptr<const Router> router, std::shared_ptr<Shared> shared,
                    IoLoop& loop) {
  std::make_shared<HttpSession>(std::move(socket), std::move(router), std::move(shared), loop)->Run();
}

void CheckSessionDeadline(HttpSession& session, Clock::time_point now) { session.CheckDeadline(now); }

void CloseIfWaiting(HttpSession& session) { session.CloseIfWaiting(); }

}  // namespace vorn::http::wire
