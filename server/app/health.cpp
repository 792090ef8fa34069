#include "server/app/health.hpp"

#include "server/http/router.hpp"
#include "server/metrics/metrics.hpp"
#include "server/utils/cidr.hpp"

namespace vorn::app {

Readiness::Readiness(std::vector<std::pair<std::string, Check>> checks, global::Workers& workers,
                     std::chrono::milliseconds wait, std::chrono::milliseconds cacheFor)
    : checks_(std::move(checks)), workers_(workers), wait_(wait), cacheFor_(cacheFor), states_(checks_.size()) {}

std::vector<std::string> Readiness::Unusable() {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const auto start = clock::now();
  if (haveResult_ && start - resultAt_ < cacheFor_) return result_;
  for (size_t i = 0; i < checks_.size(); ++i) {
    auto& s = states_[i];
    if (s.running) continue;  // the run of an earlier round has not ended yet
    s.running = true;
    s.fresh = false;
    workers_.Post(global::Lane::Remote, [this, i] {
      vorn::Error err;
      try {
        err = checks_[i].second();
      } catch (const std::exception& e) {
        err = vorn::Error(e.what());
      }
      std::lock_guard done(mu_);
      states_[i] = State{false, true, !err};
      cv_.notify_all();
    });
  }
  cv_.wait_until(lock, start + wait_, [this] {
    for (const auto& s : states_)
      if (!s.fresh) return false;
    return true;
  });
  // Another probe may have finished the round while this one waited.
  if (haveResult_ && clock::now() - resultAt_ < cacheFor_ && resultAt_ >= start) return result_;
  std::vector<std::string> unusable;
  for (size_t i = 0; i < checks_.size(); ++i)
    if (!(states_[i].fresh && states_[i].ok)) unusable.push_back(checks_[i].first);
  result_ = unusable;
  resultAt_ = clock::now();
  haveResult_ = true;
  return unusable;
}

void AddOperatorRoutes(http::Router& router, Readiness& readiness, metrics::Metrics& metrics,
                       const utils::CidrList& allow) {
  auto allowed = [allow](http::Context& ctx) {
    if (allow.Contains(ctx.PeerAddress)) return true;
    ctx.Data(403, "text/plain; charset=utf-8", "forbidden\n");
    return false;
  };
  // Answered on the I/O thread: the exposition reads the series in memory (and the pool and
  // connection counts, each under a lock never held across a wait), liveness reads nothing.
  router.GET("/metrics", [allowed, &metrics](http::Context& ctx) {
    if (allowed(ctx)) ctx.Data(200, metrics::kExpositionType, metrics.Exposition());
  }, global::Lane::Inline);
  router.GET("/healthz", [allowed](http::Context& ctx) {
    if (allowed(ctx)) ctx.Data(200, "text/plain; charset=utf-8", "ok\n");
  }, global::Lane::Inline);
  // The checks wait up to a second: off the lane of the quick routes.
  router.GET("/readyz", [allowed, &readiness](http::Context& ctx) {
    if (!allowed(ctx)) return;
    auto unusable = readiness.Unusable();
    ctx.Data(unusable.empty() ? 200 : 503, "text/plain; charset=utf-8", ReadinessText(unusable));
  }, global::Lane::Remote);
}

}  // namespace vorn::app
