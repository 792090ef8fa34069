/*
 * Accepting is a chain in which one accept at a time is outstanding and its handler starts the
 * next. Listen opens the acceptor on the first loop, and each Accept picks the loop that will own
 * the coming socket, then hands the connected socket to RunHttpSession. The chain stops at the
 * connection cap, where the shared acceptPaused flag decides who restarts it through PostAccept,
 * and rests on a timer when resources run out. Close ends it for good.
 */
#include "server/http/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <optional>

#include "server/http/io_loop.hpp"
#include "server/http/wire_internal.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/url.hpp"

namespace vorn::http::wire {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How long accepting rests when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

struct Listener::State {
  State(const std::vector<std::unique_ptr<IoLoop>>& l, std::shared_ptr<const Router> r, std::shared_ptr<Shared> s)
      : loops(l), router(std::move(r)), shared(std::move(s)), acceptPause(l[0]->ioc) {}
  // Held by reference, so the vector must outlive the listener and hold at least one loop at
  // construction; loops added later are seen through it.
  const std::vector<std::unique_ptr<IoLoop>>& loops;
  std::shared_ptr<const Router> router;
  std::shared_ptr<Shared> shared;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer acceptPause;
  size_t next = 0;         // the loop the next connection goes to
  bool accepting = false;  // an accept is outstanding
};

Listener::Listener(const std::vector<std::unique_ptr<IoLoop>>& loops, std::shared_ptr<const Router> router,
                   std::shared_ptr<Shared> shared)
    : state_(std::make_unique<State>(loops, std::move(router), std::move(shared))) {}

Listener::~Listener() = default;

vorn::Error Listener::Listen(const std::string& host, const std::string& port) {
  const std::string shown = utils::url::JoinHostPort(host, port);
  error_code ec;
  asio::io_context& ioc = state_->loops[0]->ioc;
  tcp::resolver resolver(ioc);
  // This blocks the caller until the name is resolved. The port must be a number: a service name
  // such as "http" is an error.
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
  auto& a = state_->acceptor.emplace(ioc);
  a.open(ep.protocol(), ec);
  if (!ec) {
    CloseOnExec(a);
    // Has to be set before bind to have an effect on it.
    a.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return vorn::Error("listen tcp " + shown + ": bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorn::Error("listen tcp " + shown + ": listen: " + ec.message());
  // Asked of the socket, because with port 0 the system has only now chosen the real one.
  auto local = a.local_endpoint(ec);
  address_ = utils::url::JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  return {};
}

void Listener::Accept() {
  State& s = *state_;
  if (s.accepting || !s.acceptor || !s.acceptor->is_open()) return;
  if (s.shared->connections.load() >= s.shared->limits.MaxConnections) {
    // At the cap: a closing connection resumes accepting.
    if (!s.shared->acceptPaused.exchange(true) && s.shared->metrics) s.shared->metrics->Rejected("connection_cap");
    // A connection may close between the first load and the setting of the flag, and so find
    // nothing to resume. The second load catches that, and exchange(false) lets just one side post
    // the Accept.
    if (s.shared->connections.load() < s.shared->limits.MaxConnections && s.shared->acceptPaused.exchange(false)) {
      PostAccept();
    }
    return;
  }
  IoLoop& loop = *s.loops[s.next];
  s.next = (s.next + 1) % s.loops.size();
  s.accepting = true;
  // The new socket is bound to the chosen loop's executor, while this handler runs on the first
  // loop, the acceptor's own.
  s.acceptor->async_accept(loop.ioc.get_executor(), [this, &loop](error_code ec, tcp::socket socket) {
    State& s = *state_;
    s.accepting = false;
    if (ec == asio::error::operation_aborted || !s.acceptor->is_open()) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors: try again a moment later instead of spinning on the error.
      s.acceptPause.expires_after(kAcceptPause);
      s.acceptPause.async_wait([this](error_code ec) {
        if (!ec) Accept();
      });
      return;
    }
    if (!ec) {
      CloseOnExec(socket);
      socket.set_option(tcp::no_delay(true), ec);
      // Counted before the Accept below, so that its cap check includes this connection.
      s.shared->connections.fetch_add(1);
      RunHttpSession(std::move(socket), s.router, s.shared, loop);
    }
    Accept();
  });
}

void Listener::Close() {
  error_code ignored;
  if (state_->acceptor) state_->acceptor->close(ignored);
  state_->acceptPause.cancel();
}

void Listener::PostAccept() {
  // The handler holds a bare this, so the listener must outlive it. Surplus posts are harmless, as
  // Accept returns while one is outstanding.
  asio::post(state_->loops[0]->ioc, [this] { Accept(); });
}

}  // namespace vorn::http::wire
