// The operators' routes: the service's own metrics, the process serves (liveness), and its
// dependencies are usable (readiness); they answer only the addresses the operators allow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/global/workers.hpp"
#include "server/utils/result.hpp"

namespace vorn::app {

// The dependencies' checks, run on the Remote lane with at most one run per dependency under
// way: a probe waits at most `wait` for them, a check still running then counts as not usable,
// and a result serves every probe for `cacheFor` after it, so that a storm of probes costs one
// round of checks per period.
class Readiness {
 public:
  using Check = std::function<vorn::Error()>;
  Readiness(std::vector<std::pair<std::string, Check>> checks, global::Workers& workers,
            std::chrono::milliseconds wait = std::chrono::seconds(1),
            std::chrono::milliseconds cacheFor = std::chrono::seconds(1));
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The names of the dependencies that are not usable, in the checks' order.
  std::vector<std::string> Unusable();

 private:
  struct State {
    bool running = false;
    bool fresh = false;  // finished since the round began
    bool ok = false;
  };

  const std::vector<std::pair<std::string, Check>> checks_;
  global::Workers& workers_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds cacheFor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> states_;
  bool haveResult_ = false;
  std::chrono::steady_clock::time_point resultAt_;
  std::vector<std::string> result_;
};

// The body of a readiness answer: "ok" when everything is usable, else the unusable names.
inline std::string ReadinessText(const std::vector<std::string>& unusable) {
  if (unusable.empty()) return "ok\n";
  std::string out = "not ready:";
  for (const auto& name : unusable) out += " " + name;
  return out + "\n";
}

}  // namespace vorn::app

namespace vorn::http {
class Router;
}
namespace vorn::utils {
class CidrList;
}
namespace vorn::metrics {
class Metrics;
}

namespace vorn::app {

// GET /metrics (the exposition), GET /healthz (200 "ok" while the process serves) and GET
// /readyz (200 "ok", or 503 naming what is not usable), at the root. Peers outside allow get
// 403; the connection's own peer address is judged, never a forwarding header.
void AddOperatorRoutes(http::Router& router, Readiness& readiness, metrics::Metrics& metrics,
                       const utils::CidrList& allow);

}  // namespace vorn::app
