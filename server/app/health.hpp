// The operators' routes: the service's own metrics, the process serves (liveness), and its
// dependencies are usable (readiness); they answer only the addresses the operators allow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::app {

// The dependencies' checks, each on a thread of its own apart from the request lanes: a
// dependency's check runs again `period` after its last run ended (sooner when a probe finds its
// result older than a fifth of that), never two at a time. A probe never waits: it reads the
// last results. A dependency is unusable when its last check failed,
// or when its check has been running longer than its own time-out. Each change is logged once:
// a warning when a dependency is lost, an info line when it is back.
class Readiness {
 public:
  using Check = std::function<vorn::Error()>;
  struct Dependency {
    std::string name;
    Check check;
    std::chrono::milliseconds timeout = std::chrono::seconds(2);
  };
  // The dependencies count as usable until their first check ends: the start-up has just
  // used each of them.
  explicit Readiness(std::vector<Dependency> deps, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The names of the dependencies that are not usable, in the dependencies' order.
  std::vector<std::string> Unusable();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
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
