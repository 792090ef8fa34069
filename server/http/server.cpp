#include "server/http/server.hpp"

#include <boost/asio/post.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "server/http/io_loop.hpp"
#include "server/http/listener.hpp"
#include "server/http/wire_internal.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::http {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The descriptors this process may open, as the soft limit stands.
int descriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

}  // namespace

// One loop per I/O thread; the listener, on the first, deals new connections to them in turn.
struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  std::shared_ptr<wire::Shared> shared = std::make_shared<wire::Shared>();
  std::vector<std::unique_ptr<wire::IoLoop>> loops;
  std::unique_ptr<wire::Listener> listener;  // declared after the loops: it goes first
};

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerLimits limits,
                       std::shared_ptr<metrics::Metrics> metrics)
    : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  limits.MaxHeaderBytes = std::clamp<size_t>(limits.MaxHeaderBytes, 1024, ServerLimits::kMaxHeaderBytesCap);
  // Room for the listener, the database, Redis, log files and commands beside the clients.
  limits.MaxConnections = std::max(16, std::min(limits.MaxConnections, descriptorLimit() - 128));
  impl_->shared->limits = limits;
  if (metrics) {
    metrics->WatchConnections([shared = std::weak_ptr<wire::Shared>(impl_->shared)]() -> int64_t {
      auto s = shared.lock();
      return s ? s->connections.load() : 0;
    });
  }
  impl_->shared->metrics = std::move(metrics);
  impl_->loops.push_back(std::make_unique<wire::IoLoop>());
  impl_->listener = std::make_unique<wire::Listener>(impl_->loops, impl_->router, impl_->shared);
  impl_->shared->SetResume([listener = impl_->listener.get()] { listener->PostAccept(); });
}

HttpServer::~HttpServer() { Stop(); }

vorn::Error HttpServer::Listen(const std::string& host, const std::string& port) {
  return impl_->listener->Listen(host, port);
}

std::string HttpServer::ListenAddress() const { return impl_->listener->Address(); }

void HttpServer::Start(int ioThreads) {
  while (static_cast<int>(impl_->loops.size()) < ioThreads) {
    impl_->loops.push_back(std::make_unique<wire::IoLoop>());
  }
  for (auto& loop : impl_->loops) loop->work.emplace(loop->ioc.get_executor());
  impl_->listener->PostAccept();
  for (auto& loop : impl_->loops) {
    loop->thread = std::thread([l = loop.get()] {
      logger::HandOffLinesOfThisThread();  // a slow log output must not hold up connections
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
  asio::post(impl_->loops[0]->ioc, [listener = impl_->listener.get()] { listener->Close(); });
}

bool HttpServer::Drain(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  impl_->shared->draining.store(true);
  CloseListener();
  for (auto& loop : impl_->loops) {
    asio::post(loop->ioc, [l = loop.get()] { l->sessions.ForEach(wire::CloseIfWaiting); });
  }
  impl_->shared->EndWebSockets();
  while (impl_->shared->active.load() > 0 || impl_->shared->websockets.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int HttpServer::ActiveRequests() const { return impl_->shared->active.load(); }
int HttpServer::OpenConnections() const { return impl_->shared->connections.load(); }
int HttpServer::OpenWebSockets() const { return impl_->shared->websockets.load(); }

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
