/*
 * Runs a web server as a registered instance, from listening to an orderly stop. Run does the work
 * on its caller's thread: it sets up signal delivery, listens, registers, then blocks reading a
 * pipe. A signal handler or Shutdown writes one byte to that pipe, and this starts the stop
 * sequence. A second thread renews the registration meanwhile; it shares the stopping flag, mutex
 * and condition variable with Run, which ends it before deregistering.
 */
#include "server/http/webservice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/http/server.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/url.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::http {
namespace {

// Process-wide, since a signal handler gets no object to work on; -1 means that Run has not made
// the pipe yet.
int gSignalPipe[2] = {-1, -1};

// Does no more than a write, which is async-signal-safe, and restores errno because the
// interrupted code may be about to read it. The byte is the signal number itself, or 0 from
// Shutdown.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case 0: return "shutdown";
  }
  return "unknown";
}

}  // namespace

// The cast truncates before the multiplication: attempt 2 gives 2^e = 6.58, so 6 and 600 ms;
// attempts 1 and 3 give 100 and 1900 ms.
std::chrono::milliseconds RegisterBackoff(int attempt) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::pow(static_cast<double>(attempt), M_E)) * 100);
}

struct WebService::Impl {
  WebServiceOptions opts;
  Service service;
  std::unique_ptr<HttpServer> server;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; cv is notified once it is set.
  bool stopping = false;
  bool served = false;
  std::thread reregister;

  vorn::Error registerService() {
    vorn::Error last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      last = opts.Registry->Register(service, RegisterOptions{opts.RegisterTTL});
      if (!last) return {};
      std::unique_lock lock(mu);
      // True means the stop began during the pause, so the remaining attempts are given up and the
      // last error is returned.
      if (cv.wait_for(lock, RegisterBackoff(attempt), [this] { return stopping; })) return last;
    }
    return last;
  }
};

WebService::WebService(WebServiceOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

WebService::~WebService() {
  Shutdown();
  if (impl_->reregister.joinable()) impl_->reregister.join();
}

bool WebService::Served() const { return impl_->served; }

std::chrono::milliseconds WebService::ShutdownTimeout() const { return impl_->opts.ShutdownTimeout; }

int WebService::ActiveRequests() const { return impl_->server ? impl_->server->ActiveRequests() : 0; }

void WebService::Shutdown() {
  // Before Run has made the pipe this does nothing.
  if (gSignalPipe[1] >= 0) onSignal(0);
}

vorn::Error WebService::Run() {
  auto& o = impl_->opts;
  // The pipe must exist before the handlers are installed, as they write to it.
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return vorn::Error(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  // 1. Listen.
  auto addr = utils::url::SplitHostLastPort(o.Address);
  if (!addr) return vorn::Error("listen tcp " + o.Address + ": " + addr.error().text());
  impl_->server = std::make_unique<HttpServer>(o.Handler, o.Limits, o.Metrics);
  if (auto err = impl_->server->Listen(addr->Host, addr->Port)) return err;
  // 2. Serve in the background.
  impl_->server->Start(o.IOThreads);
  logger::StdoutStamped("Listening on " + impl_->server->ListenAddress());

  auto& svc = impl_->service;
  svc.Name = o.Name;
  svc.Version = o.Version;
  boost::uuids::random_generator gen;
  // The node carries the bound address, known only after Listen, and a fresh random id for each
  // run.
  svc.Nodes.push_back(Node{boost::uuids::to_string(gen()), impl_->server->ListenAddress(), {}});

  // 3. Register, up to three attempts; the listener stays open when all fail.
  if (o.Registry) {
    if (auto err = impl_->registerService()) return err;
    logger::StdoutStamped("Registry [" + o.Registry->String() + "] Registering node: " + svc.Name + "-" +
                          svc.Nodes[0].Id);
    // 4. Register again periodically until shut-down.
    impl_->reregister = std::thread([this] {
      std::unique_lock lock(impl_->mu);
      while (!impl_->cv.wait_for(lock, impl_->opts.RegisterInterval, [this] { return impl_->stopping; })) {
        // registerService locks mu itself, so holding it here would deadlock; releasing it also
        // lets Run set stopping during a registry call.
        lock.unlock();
        if (auto err = impl_->registerService()) logger::Debug("re-registration failed: %s", err.text().c_str());
        lock.lock();
      }
    });
  }

  impl_->served = true;
  if (o.OnServing) o.OnServing();

  // 5. Wait for a termination signal.
  unsigned char sig = 0;
  // Retries only an interrupted read; on another failure sig keeps its 0 and the stop proceeds as
  // "shutdown".
  while (true) {
    ssize_t n = ::read(gSignalPipe[0], &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (o.OnStopSignal) o.OnStopSignal();
  logger::StdoutStamped(std::string("Received signal ") + signalText(sig));
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Joined before Deregister, so that a late renewal cannot put the node back afterwards.
  if (impl_->reregister.joinable()) impl_->reregister.join();
  // Stop accepting, leave the registry, then let the requests in flight and the WebSocket
  // connections finish within the bound; connections that wait for a request are closed,
  // answers go out with Connection: close, WebSocket handlers are told to end.
  impl_->server->CloseListener();
  vorn::Error result;
  if (o.Registry) {
    logger::StdoutStamped("Registry [" + o.Registry->String() + "] Deregistering node: " + svc.Name + "-" +
                          svc.Nodes[0].Id);
    // A failure here does not cut the stop short: the drain still runs and the error is returned
    // at the end.
    result = o.Registry->Deregister(svc);
  }
  if (!impl_->server->Drain(o.ShutdownTimeout)) {
    if (int requests = impl_->server->ActiveRequests(); requests > 0) {
      logger::StdoutStamped("Shutdown: " + std::to_string(requests) + " request(s) still in flight after " +
                            utils::GoDuration(o.ShutdownTimeout));
    }
    if (int websockets = impl_->server->OpenWebSockets(); websockets > 0) {
      logger::StdoutStamped("Shutdown: " + std::to_string(websockets) + " WebSocket connection(s) still open after " +
                            utils::GoDuration(o.ShutdownTimeout));
    }
  }
  return result;
}

}  // namespace vorn::http
