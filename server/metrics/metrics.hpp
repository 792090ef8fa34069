// The service's own metrics, in Prometheus's text exposition format. Recording is cheap and
// thread-safe; the application creates one set and hands it to the parts that record into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::metrics {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // HTTP: every answer once, the router's redirects and the server's own refusals (400, 413,
  // 431, 501, 503) included. route is the route's pattern, or "unmatched"; methods outside the
  // usual ones count as "other", so that no input grows the series.
  void Request(std::string_view route, std::string_view method, int code, std::chrono::nanoseconds took);
  void ProxyUpstreamError();
  // reason: "header_too_large" (431), "body_too_large" (413), "queue_full" (503),
  // "connection_cap" (accepting paused at the cap).
  void Rejected(std::string_view reason);

  // Alert ingestion. result: "ok", "pull_failed" or "store_failed".
  void AlertPullCycle(std::string_view result, std::chrono::nanoseconds took);
  void AlertsStored(uint64_t n);
  void AlertsEnded(uint64_t n);
  void AlertsUnsaved(int64_t n);

  // result: "validated", "applied" or "restored".
  void RulesRebuild(std::string_view result);
  // result: "ok" or "failed", per instance told.
  void PeerNotice(std::string_view result);
  // call: the gateway call's name; result: "ok", or "error" for no answer, a status outside
  // 2xx, or an envelope that does not read or whose code is not "0".
  void GatewayRequest(std::string_view call, std::string_view result, std::chrono::nanoseconds took);
  void RedisError();
  void TerminalOpened();
  void TerminalClosed();
  void BuildInfo(std::string_view version, std::string_view revision);

  // Values read when the metrics are written: open client connections and the PostgreSQL
  // pool's connections by state.
  struct PoolState {
    int64_t Idle = 0;
    int64_t InUse = 0;
  };
  void WatchConnections(std::function<int64_t()> read);
  void WatchPool(std::function<PoolState()> read);

  // The exposition (text format 0.0.4).
  std::string Exposition();

 private:
  struct Families;
  std::unique_ptr<Families> f_;
};

// The route label: the pattern of a matched route, else "unmatched".
inline std::string_view RouteLabel(std::string_view pattern) { return pattern.empty() ? "unmatched" : pattern; }
// The method label: one of the usual methods, else "other".
inline std::string_view MethodLabel(std::string_view m) {
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"})
    if (m == known) return known;
  return "other";
}

inline constexpr const char* kExpositionType = "text/plain; version=0.0.4";

}  // namespace vorn::metrics
