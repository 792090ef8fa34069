#include "server/http/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "server/global/global.hpp"
#include "server/http/middleware.hpp"
#include "server/http/wire_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/command.hpp"
#include "server/utils/strings.hpp"

namespace vorn::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using wire::Shared;
constexpr size_t kRelayChunk = 64 * 1024;
constexpr size_t kUpstreamHeaderLimit = 64 * 1024;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kWatchClientAfter = std::chrono::milliseconds(100);
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// Idle keep-alive connections to upstream servers, by host:port. Each I/O thread has its own
// pool, used only on that thread: a kept connection stays registered with the thread's reactor
// and is handed to the next exchange as it is.
class UpstreamPool {
 public:
  std::unique_ptr<tcp::socket> Take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto s = std::move(it->second.back());
    it->second.pop_back();
    return s;
  }
  void Give(const std::string& key, std::unique_ptr<tcp::socket> s) {
    auto& list = idle_[key];
    if (list.size() >= 64) return;  // closed as it goes
    list.push_back(std::move(s));
  }

 private:
  std::map<std::string, std::vector<std::unique_ptr<tcp::socket>>> idle_;
};

// The header names a message's Connection header lists, read once per message.
std::vector<std::string> connectionListed(std::string_view connection) {
  std::vector<std::string> names;
  for (const auto& listed : utils::Split(connection, ",")) {
    auto t = utils::TrimSpace(listed);
    if (!t.empty()) names.emplace_back(t);
  }
  return names;
}

bool hopByHop(std::string_view name, const std::vector<std::string>& listed) {
  static const char* names[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto n : names)
    if (beast::iequals(name, n)) return true;
  for (const auto& l : listed)
    if (beast::iequals(name, l)) return true;
  return false;
}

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

// A socket Asio opened, marked close-on-exec (Asio opens its sockets without the flag).
template <class Socket>
void closeOnExec(Socket& s) {
  if (s.is_open()) utils::SetCloseOnExec(s.native_handle());
}

class Session;
struct ProxyCall;


// The proxied exchanges in flight on one I/O thread. While there are any, a tick every 100 ms
// gives up the exchanges past their deadline and starts watching the client of those that have
// been waiting a while (a client that leaves cancels its exchange). Quick exchanges thus cost
// no timer and no watch of their own.
class InFlight {
 public:
  struct Entry {
    std::weak_ptr<ProxyCall> call;
    std::weak_ptr<Session> session;
  };
  using Slot = std::list<Entry>::iterator;

  explicit InFlight(asio::io_context& ioc) : timer_(ioc) {}
  Slot Add(Entry e) {
    auto slot = entries_.insert(entries_.end(), std::move(e));
    arm();
    return slot;
  }
  void Remove(Slot slot) { entries_.erase(slot); }

 private:
  void arm() {
    if (armed_ || entries_.empty()) return;
    armed_ = true;
    timer_.expires_after(std::chrono::milliseconds(100));
    timer_.async_wait([this](beast::error_code ec) {
      armed_ = false;
      if (!ec) tick();
    });
  }
  void tick();

  asio::steady_timer timer_;
  bool armed_ = false;
  std::list<Entry> entries_;
};

// The client connections of one I/O thread. A sweep every 250 ms closes those past their
// deadline (header, body, idle and write time-outs), so that no read or write needs a timer
// of its own.
class Sessions {
 public:
  explicit Sessions(asio::io_context& ioc) : timer_(ioc) {}
  void Add(std::weak_ptr<Session> s) {
    list_.push_back(std::move(s));
    arm();
  }
  // Closes the connections that wait for a request (the server is draining).
  void CloseWaiting();

 private:
  void arm() {
    if (armed_ || list_.empty()) return;
    armed_ = true;
    timer_.expires_after(kSweepEvery);
    timer_.async_wait([this](beast::error_code ec) {
      armed_ = false;
      if (!ec) sweep();
    });
  }
  void sweep();

  asio::steady_timer timer_;
  bool armed_ = false;
  std::vector<std::weak_ptr<Session>> list_;
};

// What an I/O thread owns: its kept upstream connections, its exchanges in flight and its
// client connections.
struct LoopState {
  LoopState(asio::io_context& ioc, std::shared_ptr<Shared> s)
      : inflight(ioc), sessions(ioc), shared(std::move(s)) {}
  UpstreamPool upstreams;
  InFlight inflight;
  Sessions sessions;
  std::shared_ptr<Shared> shared;

  // Relay buffers, kept for the next exchange instead of allocated per answer.
  std::unique_ptr<char[]> TakeChunk() {
    if (chunks.empty()) return std::unique_ptr<char[]>(new char[kRelayChunk]);
    auto c = std::move(chunks.back());
    chunks.pop_back();
    return c;
  }
  void GiveChunk(std::unique_ptr<char[]> c) {
    if (c && chunks.size() < 16) chunks.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<char[]>> chunks;
};

// One proxied exchange: the request to send, the answer relayed piece by piece, the
// connection it uses.
struct ProxyCall {
  std::string key;
  ProxyTarget target;
  bhttp::request<bhttp::string_body> req;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer;
  std::unique_ptr<char[]> chunk;
  beast::flat_buffer buffer;
  std::unique_ptr<tcp::socket> up;
  std::optional<tcp::resolver> resolver;
  bool reused = false;
  // Set on the connection's thread, like everything of the call.
  bool clientGone = false;
  bool timedOut = false;
  bool watched = false;
  std::optional<InFlight::Slot> slot;
  Clock::time_point start;
  Clock::time_point deadline;

  // Gives the upstream step in progress up; its handler sees operation_aborted.
  void Abandon() {
    beast::error_code ignored;
    if (up) up->cancel(ignored);
    if (resolver) resolver->cancel();
  }
  beast::error_code Why(beast::error_code ec) const { return timedOut ? beast::error::timeout : ec; }
};

class Session : public std::enable_shared_from_this<Session> {
  friend class InFlight;
  friend class Sessions;

 public:
  // Waiting: no byte of the next request yet. Header, Body: reading it. Handling: a handler
  // or the upstream works. Writing: an answer goes out. Lingering: the last answer is out and
  // what the client still sends is read and dropped, so that closing does not reset the
  // connection before the client has read the answer.
  enum class Phase { Waiting, Header, Body, Handling, Writing, Lingering, Closed };

  Session(tcp::socket&& socket, std::shared_ptr<const Router> router, LoopState* loop)
      : stream_(std::move(socket)),
        router_(std::move(router)),
        loop_(loop),
        shared_(loop->shared),
        slot_(std::make_unique<wire::ConnectionSlot>(loop->shared)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }

  ~Session() {
    if (counted_) shared_->active.fetch_sub(1);
  }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->loop_->sessions.Add(self);
      self->readHeader(false);
    });
  }

 private:
  const ServerLimits& limits() const { return shared_->limits; }

  // Called by the sweep.
  void checkDeadline(Clock::time_point now) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Waiting && buffer_.size() > 0) {
      // The first bytes of a request arrived: its header must now come within its time-out.
      phase_ = Phase::Header;
      deadline_ = std::min(deadline_, now + limits().ReadHeaderTimeout);
    }
    if (now >= deadline_) close();
  }

  void setPhase(Phase p, Clock::time_point deadline) {
    phase_ = p;
    deadline_ = deadline;
  }

  // kept: a kept-alive connection waits for its next request (idle time-out until its first
  // byte); otherwise the header must be complete within its time-out from now.
  void readHeader(bool kept) {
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

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    const auto& req = parser_->get();
    version_ = req.version();
    if (unsigned refused = wire::HeadRefusal(*parser_)) return answerError(refused);
    setPhase(Phase::Body, Clock::now() + limits().ReadTimeout);
    {
      std::string_view target = req.target();
      const std::string path = PathUnescape(target.substr(0, target.find('?')));
      if (const WsRoute* ws = router_->FindWebSocket(std::string(req.method_string()), path)) return upgrade(*ws);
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
  void upgrade(const WsRoute& route) {
    const auto& req = parser_->get();
    auto ctx = std::make_shared<Context>();
    ctx->Method = std::string(req.method_string());
    ctx->Target = std::string(req.target());
    std::string_view target = req.target();
    auto q = target.find('?');
    ctx->Path = PathUnescape(target.substr(0, q));
    if (q != std::string_view::npos) ctx->RawQuery = std::string(target.substr(q + 1));
    for (const auto& f : req) ctx->RequestHeaders.Add(std::string(f.name_string()), std::string(f.value()));
    ctx->PeerAddress = peer_;
    ctx->VersionMinor = req.version() % 10;
    auto refuse = [&](unsigned status, std::string reason) {
      ctx->Status = static_cast<int>(status);
      // The handler's failure line, then the request-log line, as for any request.
      global::PostBlocking([refused = route.Refused, reason, ctx] {
        if (refused) refused(reason);
        LogRequest(*ctx, Clock::now() - ctx->Start);
      });
      answerError(status);
    };
    if (!beast::websocket::is_upgrade(req)) {
      return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                         "'Connection' header");
    }
    std::string reason;
    try {
      reason = route.Check ? route.Check(*ctx) : std::string();
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (!reason.empty()) return refuse(403, std::move(reason));
    std::shared_ptr<WsHandler> handler;
    try {
      handler = route.Open(*ctx);
    } catch (const std::exception&) {
    }
    if (!handler) return answerError(500);
    ctx->Status = 101;
    setPhase(Phase::Closed, Clock::time_point::max());
    wire::RunWebSocket(stream_.release_socket(), parser_->release(), std::move(handler), std::move(slot_), ctx);
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  // A request that could not be read: the standard status for a malformed or oversized one,
  // else (the client left, a time-out) the connection just ends.
  void readFailed(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    unsigned status = wire::StatusForReadError(ec);
    if (status == 0) return close();
    if (logger::Enabled(logger::Level::Debug)) {
      std::string line = "http: refused a request from " + peer_ + " with " + std::to_string(status) + ": " + ec.message();
      global::PostBlocking([line] { logger::Debug("%s", line.c_str()); });
    }
    answerError(status);
  }

  void onRead(beast::error_code ec) {
    if (ec) return readFailed(ec);
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    setPhase(Phase::Handling, Clock::time_point::max());
    counted_ = true;
    shared_->active.fetch_add(1);

    auto ctx = std::make_shared<Context>();
    ctx->Method = std::string(req.method_string());
    ctx->Target = std::string(req.target());
    std::string_view target = req.target();
    auto q = target.find('?');
    ctx->Path = PathUnescape(target.substr(0, q));
    if (q != std::string_view::npos) ctx->RawQuery = std::string(target.substr(q + 1));
    for (const auto& f : req) ctx->RequestHeaders.Add(std::string(f.name_string()), std::string(f.value()));
    ctx->Body = std::move(req.body());
    ctx->PeerAddress = peer_;
    ctx->VersionMinor = req.version() % 10;

    if (const ProxyResolver* resolver = router_->FindProxy(ctx->Method, ctx->Path)) {
      startProxy(ctx, *resolver);
      return;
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
        if (c->Status < 500) LogRequest(*c, Clock::now() - c->Start);
        asio::post(self->stream_.get_executor(), [self, c] { self->write(*c); });
      });
    };
    const global::Lane lane = router_->LaneOf(ctx->Method, ctx->Path);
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
      answerError(503);
    }
  }

  // While the upstream works, notice a client that closes its end, and give the upstream
  // request up.
  void WatchClient(std::shared_ptr<ProxyCall> call) {
    waiting_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), call](beast::error_code ec) {
      self->waiting_ = false;
      if (ec) return;
      char b;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        call->clientGone = true;
        call->Abandon();
      }
    });
  }

  void stopWatching() {
    if (!waiting_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // ---- proxied requests: all asynchronous on this connection's I/O thread ----

  void startProxy(std::shared_ptr<Context> ctx, const ProxyResolver& resolver) {
    auto call = std::make_shared<ProxyCall>();
    call->start = Clock::now();
    std::optional<ProxyTarget> target;
    try {
      target = resolver(*ctx);
    } catch (const std::exception&) {
      ctx->Status = 500;
    }
    if (!target) {
      logProxied(ctx, call);
      return write(*ctx);
    }
    call->target = *target;
    call->key = target->Host + ":" + target->Port;
    auto& req = call->req;
    req.method_string(ctx->Method);
    req.target(target->Target);
    req.version(11);
    const auto connection = connectionListed(ctx->RequestHeaders.Get("Connection"));
    std::string forwardedFor;
    for (const auto& [name, value] : ctx->RequestHeaders.Fields()) {
      if (hopByHop(name, connection) || beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Expect")) {
        continue;
      }
      if (beast::iequals(name, "X-Forwarded-For")) {
        forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
        continue;
      }
      req.insert(name, value);
    }
    if (!ctx->PeerAddress.empty()) forwardedFor += (forwardedFor.empty() ? "" : ", ") + ctx->PeerAddress;
    if (!forwardedFor.empty()) req.set("X-Forwarded-For", forwardedFor);
    req.set(bhttp::field::host, call->key);
    req.body() = ctx->Body;
    req.keep_alive(true);
    req.prepare_payload();
    call->deadline = call->start + target->ConnectTimeout;
    call->slot = loop_->inflight.Add({call, weak_from_this()});
    sendUpstream(ctx, call);
  }

  void sendUpstream(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    call->up = loop_->upstreams.Take(call->key);
    call->reused = call->up != nullptr;
    if (call->up) return writeUpstream(ctx, call);
    connectUpstream(ctx, call);
  }

  void connectUpstream(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    call->up = std::make_unique<tcp::socket>(stream_.get_executor());
    call->resolver.emplace(stream_.get_executor());
    call->resolver->async_resolve(
        call->target.Host, call->target.Port,
        [self = shared_from_this(), ctx, call](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec || call->timedOut || call->clientGone) return self->proxyFailed(ctx, call, call->Why(ec));
          asio::async_connect(*call->up, results, [self, ctx, call](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->proxyFailed(ctx, call, call->Why(ec));
            closeOnExec(*call->up);
            self->writeUpstream(ctx, call);
          });
        });
  }

  void writeUpstream(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    if (call->clientGone) return proxyFailed(ctx, call, asio::error::operation_aborted);
    if (call->timedOut) return proxyFailed(ctx, call, beast::error::timeout);
    call->deadline = Clock::now() + call->target.Timeout;
    bhttp::async_write(*call->up, call->req, [self = shared_from_this(), ctx, call](beast::error_code ec, std::size_t) {
      if (ec) return self->retryOrFail(ctx, call, ec);
      call->buffer.clear();
      call->parser.emplace();
      call->parser->body_limit(boost::none);  // the answer is relayed, not held
      call->parser->header_limit(kUpstreamHeaderLimit);
      bhttp::async_read_header(*call->up, call->buffer, *call->parser,
                               [self, ctx, call](beast::error_code ec, std::size_t) {
                                 if (ec) return self->retryOrFail(ctx, call, ec);
                                 self->upstreamHeader(ctx, call);
                               });
    });
  }

  // A kept connection the upstream has closed in the meantime: one more try on a new one.
  void retryOrFail(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call, beast::error_code ec) {
    if (call->reused && !call->clientGone && !call->timedOut &&
        (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof)) {
      beast::error_code ignored;
      call->up->close(ignored);
      call->up.reset();
      call->reused = false;
      connectUpstream(ctx, call);
      return;
    }
    proxyFailed(ctx, call, call->Why(ec));
  }

  // The upstream's status and header arrived: the answer goes to the client as it comes, with
  // the hop-by-hop fields dropped and framing of its own (the upstream's length, else chunked
  // for HTTP/1.1 clients, else until the connection closes).
  void upstreamHeader(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    stopWatching();
    auto& p = *call->parser;
    auto& msg = p.get();
    ctx->Status = static_cast<int>(msg.result_int());
    const auto connection = connectionListed(msg[bhttp::field::connection]);
    for (auto it = msg.begin(); it != msg.end();) {
      if (hopByHop(it->name_string(), connection) || it->name() == bhttp::field::content_length) {
        it = msg.erase(it);
      } else {
        ++it;
      }
    }
    const unsigned status = msg.result_int();
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    bool framed = true;
    if (bodiless) {
      // no body, no length
    } else if (auto length = p.content_length()) {
      msg.content_length(*length);
    } else if (p.is_done()) {
      msg.content_length(0);
    } else if (version_ >= 11) {
      msg.chunked(true);
    } else {
      framed = false;
    }
    msg.version(version_);
    keepAlive_ = keepAlive_ && framed && !shared_->draining.load();
    msg.keep_alive(keepAlive_);
    call->chunk = loop_->TakeChunk();
    call->serializer.emplace(msg);
    relayPiece(ctx, call);
  }

  // Reads the next piece of the upstream's body (the first goes out with the header), then
  // writes it: the upstream is read no faster than the client takes the answer.
  void relayPiece(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    auto& p = *call->parser;
    if (p.is_done()) {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
      return writePiece(ctx, call);
    }
    p.get().body().data = call->chunk.get();
    p.get().body().size = kRelayChunk;
    // What already arrived with the header (all of a small answer) is taken without a read.
    if (call->buffer.size() > 0) {
      beast::error_code ec;
      for (;;) {
        auto used = p.put(call->buffer.data(), ec);
        call->buffer.consume(used);
        if (ec || used == 0 || call->buffer.size() == 0 || p.is_done()) break;
      }
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
      if (ec) return relayFailed(ctx, call, ec);
      if (p.get().body().size < kRelayChunk || p.is_done()) return pieceRead(ctx, call);
    }
    call->deadline = Clock::now() + call->target.Timeout;
    bhttp::async_read_some(*call->up, call->buffer, p, [self = shared_from_this(), ctx, call](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->relayFailed(ctx, call, call->Why(ec));
      self->pieceRead(ctx, call);
    });
  }

  void pieceRead(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    auto& body = call->parser->get().body();
    body.size = kRelayChunk - body.size;
    body.more = !call->parser->is_done();
    if (body.size == 0 && body.more) return relayPiece(ctx, call);  // a chunk header, no data yet
    // An empty piece must not reach the serializer as data: in chunked framing it would be
    // the last chunk.
    body.data = body.size > 0 ? call->chunk.get() : nullptr;
    writePiece(ctx, call);
  }

  void writePiece(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    call->deadline = Clock::time_point::max();  // the client's write time-out applies now
    setPhase(Phase::Writing, Clock::now() + limits().WriteTimeout);
    bhttp::async_write(stream_, *call->serializer, [self = shared_from_this(), ctx, call](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // The client left or stopped reading: the upstream connection is dropped with it.
        call->clientGone = true;
        return self->relayFailed(ctx, call, ec);
      }
      if (!call->serializer->is_done()) {
        self->setPhase(Phase::Handling, Clock::time_point::max());
        return self->relayPiece(ctx, call);
      }
      self->relayDone(ctx, call);
    });
  }

  void relayDone(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    if (call->parser->keep_alive()) loop_->upstreams.Give(call->key, std::move(call->up));
    call->up.reset();
    loop_->GiveChunk(std::move(call->chunk));
    call->serializer.reset();
    call->parser.reset();
    logProxied(ctx, call);
    answered();
  }

  // A failed exchange: the upstream connection goes (it is in an unknown state) and the
  // failure is logged.
  void dropUpstream(ProxyCall& call, beast::error_code ec) {
    if (call.up) {
      beast::error_code ignored;
      call.up->close(ignored);
      call.up.reset();
    }
    std::string why = call.clientGone ? "context canceled" : ec.message();
    global::PostBlocking([why] { logger::Error("http: proxy error: %s", why.c_str()); });
  }

  // The exchange broke after the answer began: nothing can be said to the client any more, so
  // both connections close.
  void relayFailed(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call, beast::error_code ec) {
    dropUpstream(*call, ec);
    logProxied(ctx, call);
    close();
  }

  void proxyFailed(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call, beast::error_code ec) {
    dropUpstream(*call, ec);
    ctx->Status = 502;
    ctx->ResponseHeaders = Headers();
    ctx->ResponseBody.clear();
    logProxied(ctx, call);
    write(*ctx);
  }

  // The request-log lines of a proxied request, written on a worker, off the I/O thread; at
  // levels where no line would be written, no worker is woken.
  void logProxied(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    if (call->slot) {
      loop_->inflight.Remove(*call->slot);
      call->slot.reset();
    }
    auto latency = Clock::now() - call->start;
    if (ctx->Status < 500 && ctx->Errors.empty() && !logger::Enabled(logger::Level::Debug)) return;
    auto logged = std::make_shared<Context>();
    logged->Method = ctx->Method;
    logged->Target = ctx->Target;
    logged->Path = ctx->Path;
    logged->RequestHeaders = ctx->RequestHeaders;
    logged->PeerAddress = ctx->PeerAddress;
    logged->Status = ctx->Status;
    global::PostBlocking([logged, latency] {
      LogRequest(*logged, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
    });
  }

  // ---- answers ----

  void write(Context& ctx) {
    if (phase_ == Phase::Closed) return;
    stopWatching();
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(ctx.Status));
    for (const auto& [name, value] : ctx.ResponseHeaders.Fields()) res_->insert(name, value);
    if (!ctx.ResponseHeaders.Has("Content-Type") && !ctx.ResponseBody.empty()) {
      res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res_->body() = std::move(ctx.ResponseBody);
    keepAlive_ = keepAlive_ && !shared_->draining.load();
    res_->keep_alive(keepAlive_);
    res_->prepare_payload();
    if (head_) res_->body().clear();
    sendResponse();
  }

  void sendResponse() {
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
  void answerError(unsigned status) {
    keepAlive_ = false;
    head_ = false;
    res_.emplace();
    res_->version(version_ == 10 ? 10 : 11);
    res_->result(status);
    res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (status == 503) res_->set(bhttp::field::retry_after, "1");
    res_->body() = statusLine(status);
    res_->keep_alive(false);
    res_->prepare_payload();
    sendResponse();
  }

  void onWrite(beast::error_code ec) {
    serializer_.reset();
    res_.reset();
    if (ec) return close();
    answered();
  }

  // The answer is out: the next request, or the end of the connection.
  void answered() {
    if (counted_) {
      counted_ = false;
      shared_->active.fetch_sub(1);
    }
    if (!keepAlive_ || shared_->draining.load()) return lingerClose();
    readHeader(true);
  }

  void lingerClose() {
    setPhase(Phase::Lingering, Clock::now() + kLinger);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    discard();
  }

  void discard() {
    if (!drop_) drop_ = std::make_unique<std::array<char, 4096>>();
    stream_.socket().async_read_some(asio::buffer(*drop_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->dropped_ += n;
      if (ec || self->dropped_ > kLingerBytes) return self->close();
      self->discard();
    });
  }

  void close() {
    setPhase(Phase::Closed, Clock::time_point::max());
    if (!stream_.socket().is_open()) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  LoopState* loop_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<wire::ConnectionSlot> slot_;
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
  bool waiting_ = false;
  bool counted_ = false;
  std::unique_ptr<std::array<char, 4096>> drop_;
  size_t dropped_ = 0;
};

void InFlight::tick() {
  const auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto call = it->call.lock();
    auto session = it->session.lock();
    if (!call || !session) {
      it = entries_.erase(it);
      continue;
    }
    if (now >= call->deadline) {
      if (!call->timedOut) {
        call->timedOut = true;
        call->Abandon();
      }
    } else if (!call->watched && !call->serializer && now - call->start >= kWatchClientAfter) {
      call->watched = true;
      session->WatchClient(call);
    }
    ++it;
  }
  arm();
}

void Sessions::sweep() {
  const auto now = Clock::now();
  std::erase_if(list_, [now](const std::weak_ptr<Session>& w) {
    auto s = w.lock();
    if (!s) return true;
    s->checkDeadline(now);
    return false;
  });
  arm();
}

void Sessions::CloseWaiting() {
  for (auto& w : list_) {
    auto s = w.lock();
    if (s && s->phase_ == Session::Phase::Waiting && s->buffer_.size() == 0) s->close();
  }
}

// The descriptors this process may open, as the soft limit stands.
int descriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

}  // namespace

// One io_context per I/O thread, each run by its thread alone: a connection lives on one
// context for its whole life, so its handlers need no strand and its upstream connections no
// lock. The acceptor deals new connections to the contexts in turn.
struct HttpServer::Impl {
  struct Loop {
    explicit Loop(std::shared_ptr<Shared> shared) : state(ioc, std::move(shared)) {}
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    LoopState state;
    std::thread thread;
  };
  std::shared_ptr<const Router> router;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::string address;
  size_t next = 0;
  bool accepting = false;  // an accept is outstanding (the first loop's thread only)

  void accept() {
    if (accepting || !acceptor || !acceptor->is_open()) return;
    if (shared->connections.load() >= shared->limits.MaxConnections) {
      // At the cap: a closing connection resumes accepting.
      shared->acceptPaused.store(true);
      if (shared->connections.load() < shared->limits.MaxConnections && shared->acceptPaused.exchange(false)) {
        asio::post(loops[0]->ioc, [this] { accept(); });
      }
      return;
    }
    Loop& loop = *loops[next];
    next = (next + 1) % loops.size();
    accepting = true;
    acceptor->async_accept(loop.ioc.get_executor(), [this, &loop](beast::error_code ec, tcp::socket socket) {
      accepting = false;
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors: try again a moment later instead of spinning on the error.
        acceptPause->expires_after(kAcceptPause);
        acceptPause->async_wait([this](beast::error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      if (!ec) {
        closeOnExec(socket);
        socket.set_option(tcp::no_delay(true), ec);
        shared->connections.fetch_add(1);
        std::make_shared<Session>(std::move(socket), router, &loop.state)->Run();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  limits.MaxHeaderBytes = std::clamp<size_t>(limits.MaxHeaderBytes, 1024, ServerLimits::kMaxHeaderBytesCap);
  // Room for the listener, the database, Redis, log files and commands beside the clients.
  limits.MaxConnections = std::max(16, std::min(limits.MaxConnections, descriptorLimit() - 128));
  impl_->shared->limits = limits;
  impl_->loops.push_back(std::make_unique<Impl::Loop>(impl_->shared));
  Impl* impl = impl_.get();
  impl_->shared->SetResume([impl] { asio::post(impl->loops[0]->ioc, [impl] { impl->accept(); }); });
}

HttpServer::~HttpServer() { Stop(); }

vorn::Error HttpServer::Listen(const std::string& host, const std::string& port) {
  const std::string shown = host + ":" + port;
  beast::error_code ec;
  tcp::resolver resolver(impl_->loops[0]->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port.empty() ? "0" : port,
                                  tcp::resolver::numeric_service, ec);
  if (ec) return vorn::Error("listen tcp " + shown + ": " + ec.message());
  // Prefer IPv4, as the platform's addresses are.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  impl_->acceptor.emplace(impl_->loops[0]->ioc);
  impl_->acceptPause.emplace(impl_->loops[0]->ioc);
  auto& a = *impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) {
    closeOnExec(a);
    a.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return vorn::Error("listen tcp " + shown + ": bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorn::Error("listen tcp " + shown + ": listen: " + ec.message());
  auto local = a.local_endpoint(ec);
  impl_->address = local.address().to_string() + ":" + std::to_string(local.port());
  return {};
}

std::string HttpServer::ListenAddress() const { return impl_->address; }

void HttpServer::Start(int ioThreads) {
  while (static_cast<int>(impl_->loops.size()) < ioThreads) {
    impl_->loops.push_back(std::make_unique<Impl::Loop>(impl_->shared));
  }
  for (auto& loop : impl_->loops) loop->work.emplace(loop->ioc.get_executor());
  if (impl_->acceptor) asio::post(impl_->loops[0]->ioc, [impl = impl_.get()] { impl->accept(); });
  for (auto& loop : impl_->loops) {
    loop->thread = std::thread([l = loop.get()] {
      // No fault of one connection may end the thread, and with it every other connection of
      // this loop: the faulty handler is dropped (its connection with it) and the loop goes on.
      for (;;) {
        try {
          l->ioc.run();
          return;
        } catch (const std::exception& e) {
          logger::Error("http: fault on an I/O thread: %s", e.what());
        } catch (...) {
          logger::Error("http: fault on an I/O thread: unknown exception");
        }
      }
    });
  }
}

void HttpServer::CloseListener() {
  asio::post(impl_->loops[0]->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    if (impl->acceptPause) impl->acceptPause->cancel();
  });
}

bool HttpServer::Drain(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  impl_->shared->draining.store(true);
  CloseListener();
  for (auto& loop : impl_->loops) {
    asio::post(loop->ioc, [state = &loop->state] { state->sessions.CloseWaiting(); });
  }
  while (impl_->shared->active.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int HttpServer::ActiveRequests() const { return impl_->shared->active.load(); }
int HttpServer::OpenConnections() const { return impl_->shared->connections.load(); }

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->shared->SetResume(nullptr);
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
}

}  // namespace vorn::http
