#include "server/http/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "server/global/global.hpp"
#include "server/http/middleware.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/strings.hpp"

namespace vorn::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;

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

// What an I/O thread owns: its kept upstream connections and its exchanges in flight.
struct LoopState {
  explicit LoopState(asio::io_context& ioc) : inflight(ioc) {}
  UpstreamPool upstreams;
  InFlight inflight;
};

constexpr auto kWatchClientAfter = std::chrono::milliseconds(100);

// One proxied exchange: the request to send, the answer read, the connection it uses.
struct ProxyCall {
  std::string key;
  ProxyTarget target;
  bhttp::request<bhttp::string_body> req;
  bhttp::response<bhttp::string_body> res;
  beast::flat_buffer buffer;
  std::unique_ptr<tcp::socket> up;
  std::optional<tcp::resolver> resolver;
  bool reused = false;
  // Set on the connection's thread, like everything of the call.
  bool clientGone = false;
  bool timedOut = false;
  bool watched = false;
  std::optional<InFlight::Slot> slot;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point deadline;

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

 public:
  Session(tcp::socket&& socket, std::shared_ptr<const Router> router, LoopState* loop)
      : stream_(std::move(socket)), router_(std::move(router)), loop_(loop) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(1 << 20);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close(ec);
    const auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      // The client waits for leave to send its body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close(ec);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return close(ec);
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;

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
    version_ = req.version();

    if (const ProxyResolver* resolver = router_->FindProxy(ctx->Method, ctx->Path)) {
      startProxy(ctx, *resolver);
      return;
    }
    global::PostBlocking([self = shared_from_this(), ctx] {
      self->router_->Serve(*ctx);
      asio::post(self->stream_.get_executor(), [self, ctx] { self->write(*ctx); });
    });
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

  // ---- proxied requests: all asynchronous on this connection's I/O thread ----

  void startProxy(std::shared_ptr<Context> ctx, const ProxyResolver& resolver) {
    auto call = std::make_shared<ProxyCall>();
    call->start = std::chrono::steady_clock::now();
    std::optional<ProxyTarget> target;
    try {
      target = resolver(*ctx);
    } catch (const std::exception&) {
      ctx->Status = 500;
    }
    if (!target) return finishProxy(ctx, call);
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
            self->writeUpstream(ctx, call);
          });
        });
  }

  void writeUpstream(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    if (call->clientGone) return proxyFailed(ctx, call, asio::error::operation_aborted);
    if (call->timedOut) return proxyFailed(ctx, call, beast::error::timeout);
    call->deadline = std::chrono::steady_clock::now() + call->target.Timeout;
    bhttp::async_write(*call->up, call->req, [self = shared_from_this(), ctx, call](beast::error_code ec, std::size_t) {
      if (ec) return self->retryOrFail(ctx, call, ec);
      call->res = {};
      call->buffer.clear();
      bhttp::async_read(*call->up, call->buffer, call->res,
                        [self, ctx, call](beast::error_code ec, std::size_t) {
                          if (ec) return self->retryOrFail(ctx, call, ec);
                          self->upstreamAnswered(ctx, call);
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

  void upstreamAnswered(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    auto& res = call->res;
    ctx->Status = static_cast<int>(res.result_int());
    const auto connection = connectionListed(res[bhttp::field::connection]);
    for (const auto& f : res) {
      std::string_view name = f.name_string();
      if (hopByHop(name, connection) || beast::iequals(name, "Content-Length")) continue;
      ctx->ResponseHeaders.Add(std::string(name), std::string(f.value()));
    }
    ctx->ResponseBody = std::move(res.body());
    if (res.keep_alive()) loop_->upstreams.Give(call->key, std::move(call->up));
    call->up.reset();
    finishProxy(ctx, call);
  }

  void proxyFailed(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call, beast::error_code ec) {
    if (call->up) {
      beast::error_code ignored;
      call->up->close(ignored);
      call->up.reset();
    }
    ctx->Status = 502;
    ctx->ResponseHeaders = Headers();
    ctx->ResponseBody.clear();
    std::string why = call->clientGone ? "context canceled" : ec.message();
    global::PostBlocking([why] { logger::Error("http: proxy error: %s", why.c_str()); });
    finishProxy(ctx, call);
  }

  void finishProxy(std::shared_ptr<Context> ctx, std::shared_ptr<ProxyCall> call) {
    if (call->slot) {
      loop_->inflight.Remove(*call->slot);
      call->slot.reset();
    }
    auto latency = std::chrono::steady_clock::now() - call->start;
    // The request-log lines are written on a worker, off the I/O thread; at levels where no
    // line would be written, no worker is woken.
    if (ctx->Status < 500 && ctx->Errors.empty() && !logger::Enabled(logger::Level::Debug)) return write(*ctx);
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
    write(*ctx);
  }

  void write(Context& ctx) {
    if (waiting_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(ctx.Status));
    for (const auto& [name, value] : ctx.ResponseHeaders.Fields()) res_->insert(name, value);
    if (!ctx.ResponseHeaders.Has("Content-Type") && !ctx.ResponseBody.empty()) {
      res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res_->body() = std::move(ctx.ResponseBody);
    res_->keep_alive(keepAlive_);
    res_->prepare_payload();
    if (head_) res_->body().clear();
    serializer_.emplace(*res_);
    if (head_) serializer_->split(true);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); };
    if (head_) {
      bhttp::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      bhttp::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void onWrite(beast::error_code ec) {
    serializer_.reset();
    res_.reset();
    if (ec) return close(ec);
    if (!keepAlive_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    readHeader();
  }

  void close(beast::error_code) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  LoopState* loop_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string peer_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool waiting_ = false;
};

void InFlight::tick() {
  const auto now = std::chrono::steady_clock::now();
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
    } else if (!call->watched && now - call->start >= kWatchClientAfter) {
      call->watched = true;
      session->WatchClient(call);
    }
    ++it;
  }
  arm();
}

}  // namespace

// One io_context per I/O thread, each run by its thread alone: a connection lives on one
// context for its whole life, so its handlers need no strand and its upstream connections no
// lock. The acceptor deals new connections to the contexts in turn.
struct HttpServer::Impl {
  struct Loop {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    LoopState state{ioc};
    std::thread thread;
  };
  std::shared_ptr<const Router> router;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  size_t next = 0;

  Impl() { loops.push_back(std::make_unique<Loop>()); }

  void accept() {
    Loop& loop = *loops[next];
    next = (next + 1) % loops.size();
    acceptor->async_accept(loop.ioc.get_executor(), [this, &loop](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), router, &loop.state)->Run();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Router> router) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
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
  auto& a = *impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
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
  while (static_cast<int>(impl_->loops.size()) < ioThreads) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  for (auto& loop : impl_->loops) loop->work.emplace(loop->ioc.get_executor());
  if (impl_->acceptor) impl_->accept();
  for (auto& loop : impl_->loops) loop->thread = std::thread([l = loop.get()] { l->ioc.run(); });
}

void HttpServer::CloseListener() {
  asio::post(impl_->loops[0]->ioc, [this] {
    beast::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
  });
}

void HttpServer::Stop() {
  if (!impl_) return;
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : impl_->loops)
    if (loop->thread.joinable()) loop->thread.join();
}

}  // namespace vorn::http
