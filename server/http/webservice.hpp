// The web-service framework: listens, serves the router, registers the service in a
// registry, re-registers every 30 s and deregisters on a termination signal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/utils/result.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::http {

struct Node {
  std::string Id;
  std::string Address;  // host:port
  std::map<std::string, std::string> Metadata;
};

struct Service {
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<Node> Nodes;
};

struct RegisterOptions {
  std::chrono::seconds TTL{0};
};

// What the framework needs of a registry.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual vorn::Error Register(Service& service, const RegisterOptions& opts) = 0;
  virtual vorn::Error Deregister(Service& service) = 0;
  virtual std::string String() const = 0;
};

struct WebServiceOptions {
  std::string Name;
  std::string Version = "latest";
  std::string Address;  // host:port to listen on
  std::shared_ptr<const Router> Handler;
  http::Registry* Registry = nullptr;
  std::chrono::milliseconds RegisterInterval{30000};
  std::chrono::seconds RegisterTTL{90};
  int IOThreads = 1;
  ServerLimits Limits;
  // How long requests in flight, and WebSocket connections told that the service stops, may
  // take to finish after a termination signal.
  std::chrono::milliseconds ShutdownTimeout{10000};
  // Called on the thread that runs Run: OnServing once the port answers and the instance is
  // registered, OnStopSignal as soon as a termination signal (or Shutdown) arrives, before the
  // stop begins. Either may be empty.
  std::function<void()> OnServing;
  std::function<void()> OnStopSignal;
  // Where requests, refusals and open connections are counted (may be empty).
  std::shared_ptr<metrics::Metrics> Metrics;
};

class WebService {
 public:
  explicit WebService(WebServiceOptions opts);
  ~WebService();
  // Blocks until a termination signal has been handled; returns the first error that ended the run.
  vorn::Error Run();
  // Whether the run got as far as serving as a registered instance: false when listening or
  // the registration failed (a failed start), true after a stop on a signal.
  bool Served() const;
  // Ends Run as a signal would (for tests and embedding).
  void Shutdown();
  // How long the stop after a signal may take (the options' ShutdownTimeout).
  std::chrono::milliseconds ShutdownTimeout() const;
  // Requests read and not yet answered (0 before the service listens).
  int ActiveRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pauses between registration attempts: the integer part of n^e times 100 ms for attempt n.
std::chrono::milliseconds RegisterBackoff(int attempt);

}  // namespace vorn::http
