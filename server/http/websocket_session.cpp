// WebSocket connections: the upgrade, the messages in, a queue of messages out written one at a
// time on the connection's I/O thread, and the close.
#include "server/http/websocket_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>

#include "server/global/global.hpp"
#include "server/http/middleware.hpp"
#include "server/http/wire_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/timeouts.hpp"

namespace vorn::http::wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Incoming messages are keystrokes and window sizes: a bound keeps a flood from a client out of
// memory.
constexpr size_t kMaxMessage = 1 << 20;

class WsSession final : public WsConn, public Upgraded, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionSlot> slot,
            std::shared_ptr<Context> logged)
      : ws_(std::move(socket)), handler_(std::move(handler)), slot_(std::move(slot)), logged_(std::move(logged)) {
    slot_->shared().websockets.fetch_add(1);
  }
  ~WsSession() override { slot_->shared().websockets.fetch_sub(1); }

  void Start(beast::http::request<beast::http::string_body> req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeouts::kWebSocketHandshake;
    // A client that stops answering (or reading) is dropped: pings at half the idle time.
    t.idle_timeout = timeouts::kWebSocketIdle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kMaxMessage);
    ws_.write_buffer_bytes(4096);
    ws_.auto_fragment(false);
    req_ = std::move(req);
    slot_->shared().AddWebSocket(weak_from_this());
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  // ---- WsConn, from any thread ----

  bool Send(std::string data, bool binary) override {
    std::unique_lock lock(mu_);
    if (closed_ || closing_) return false;
    queued_ += data.size();
    queue_.push_back({std::move(data), binary});
    if (writing_) return true;
    writing_ = true;
    lock.unlock();
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    return true;
  }

  size_t Queued() const override {
    std::lock_guard lock(mu_);
    return queued_;
  }

  bool WaitQueuedAtMost(size_t bytes, std::chrono::milliseconds max) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, max, [&] { return closed_ || woken_ || queued_ <= bytes; });
    woken_ = false;
    return !closed_ && queued_ <= bytes;
  }

  void Wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  void Close() override {
    std::unique_lock lock(mu_);
    if (closed_ || closing_) return;
    closing_ = true;
    if (writing_) return;  // the writer closes once the queue is out
    writing_ = true;
    lock.unlock();
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  // ---- Upgraded, from any thread ----

  void GoingAway() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->goingAway(); });
  }

 private:
  // On the I/O thread: the handler of an open connection is told once; one still in its
  // handshake is told right after it opens.
  void goingAway() {
    if (goingAway_) return;
    goingAway_ = true;
    if (opened_ && !isClosed()) handler_->OnShutdown();
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      // The upgrade failed on the wire: the handler never saw the connection.
      finish(ec.message(), false);
      return;
    }
    opened_ = true;
    handler_->OnOpen(shared_from_this());
    if (goingAway_) handler_->OnShutdown();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      const bool closed = ec == websocket::error::closed;
      const auto& cr = ws_.reason();
      std::string why = closed ? "websocket: close " + std::to_string(cr.code) +
                                     (cr.reason.empty() ? "" : " " + std::string(cr.reason.c_str()))
                               : ec.message();
      const bool normal = closed && (cr.code == websocket::close_code::normal ||
                                     cr.code == websocket::close_code::going_away ||
                                     cr.code == websocket::close_code::none ||
                                     cr.code == websocket::close_code::no_status);
      finish(why, true, normal);
      return;
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handler_->OnMessage(std::move(data), ws_.got_binary());
    read();
  }

  // On the I/O thread: the next queued message, or the close once the queue is out.
  void writeNext() {
    std::unique_lock lock(mu_);
    if (closed_) {
      writing_ = false;
      return;
    }
    if (queue_.empty()) {
      if (closing_ && !closeSent_) {
        closeSent_ = true;
        lock.unlock();
        // A close while the service stops says so.
        ws_.async_close(goingAway_ ? websocket::close_code::going_away : websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->finish("closed by the service", true); });
        return;
      }
      writing_ = false;
      return;
    }
    // The front stays in the queue (and its text in place) until its write is over.
    const std::string* data = &queue_.front().first;
    const bool binary = queue_.front().second;
    lock.unlock();
    ws_.binary(binary);
    ws_.async_write(asio::buffer(*data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        queued_ -= std::min(queued_, queue_.front().first.size());
        queue_.pop_front();
      }
    }
    cv_.notify_all();
    if (ec) return finish(ec.message(), true);
    writeNext();
  }

  // The end of the connection, once: the handler told why, the socket closed, the request logged.
  void finish(const std::string& why, bool tellHandler, bool normal = false) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;  // a write still going on ends with an error and takes its message out
    }
    cv_.notify_all();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (tellHandler && opened_) handler_->OnClose(why, normal);
    auto logged = logged_;
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - logged->Start);
    CountRequest(*logged, latency);
    global::PostBlocking([logged, latency] { LogRequest(*logged, latency); });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WsHandler> handler_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<Context> logged_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer buffer_;
  bool opened_ = false;     // I/O thread only
  bool goingAway_ = false;  // I/O thread only: the service is stopping

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, bool>> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool closed_ = false;
  bool woken_ = false;  // Wake called since the last wait
};

}  // namespace

UpgradeDecision DecideUpgrade(const WsRoute& route, const beast::http::request_header<>& req,
                              const std::shared_ptr<Context>& ctx) {
  auto refuse = [&](unsigned status, std::string reason) {
    ctx->Status = static_cast<int>(status);
    // The route's refusal line, then the request-log line, as for any request (the answer
    // counts it).
    global::PostBlocking([refused = route.Refused, reason, ctx] {
      if (refused) refused(reason);
      LogRequest(*ctx, Clock::now() - ctx->Start);
    });
    return UpgradeDecision{nullptr, status};
  };
  if (!websocket::is_upgrade(req)) {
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
  if (!handler) return {nullptr, 500};
  ctx->Status = 101;
  return {std::move(handler), 101};
}

void RunWebSocket(tcp::socket socket, beast::http::request<beast::http::string_body> req,
                  std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionSlot> slot,
                  std::shared_ptr<Context> logged) {
  auto session = std::make_shared<WsSession>(std::move(socket), std::move(handler), std::move(slot), std::move(logged));
  session->Start(std::move(req));
}

}  // namespace vorn::http::wire
