/*
 * Keeps the service's metric families in one Prometheus registry and turns each recording call
 * into an increment, a set or an observation on a series. Metrics without labels hold their single
 * series from construction, while labelled ones get theirs from the family by label values.
 * Request also remembers the series it found in a map under a shared lock, as it runs for each
 * answer. Connection and pool gauges are not recorded but read: callbacks handed over beforehand
 * run inside Exposition, which then collects the registry and writes it as text.
 */
#include "server/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <sstream>

namespace vorn::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Keeps the fraction: 2 ms becomes 0.002, which falls in the bucket bounded by 0.0025.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Upper bounds in seconds, which must stay in ascending order; the library adds the +Inf bucket
// itself. The request, pull and gateway histograms share them, so their buckets can be compared.
const prometheus::Histogram::BucketBoundaries& requestBuckets() {
  static const prometheus::Histogram::BucketBoundaries b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

}  // namespace

struct Metrics::Families {
  // Must stay the first member: the references below are initialized in order by registering with
  // it, and they point to objects it owns.
  prometheus::Registry registry;
  // A family alone has no series; one appears when Add is first called with its label values.
  Family<Counter>& requests = BuildCounter()
                                  .Name("vorn_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern, method and status code.")
                                  .Register(registry);
  Family<Histogram>& requestSeconds = BuildHistogram()
                                          .Name("vorn_http_request_duration_seconds")
                                          .Help("Time from a request read to its answer, by route pattern.")
                                          .Register(registry);
  // Adding the empty label set at once creates the only series, so it is exposed as 0 before the
  // first failure.
  Counter& upstreamErrors = BuildCounter()
                                .Name("vorn_proxy_upstream_errors_total")
                                .Help("Proxied requests whose upstream exchange failed.")
                                .Register(registry)
                                .Add({});
  Gauge& connections = BuildGauge()
                           .Name("vorn_http_connections")
                           .Help("Open client connections.")
                           .Register(registry)
                           .Add({});
  Family<Counter>& rejected = BuildCounter()
                                  .Name("vorn_http_rejected_total")
                                  .Help("Requests and connections refused at a limit, by reason.")
                                  .Register(registry);
  Family<Counter>& pullCycles = BuildCounter()
                                    .Name("vorn_alert_pull_cycles_total")
                                    .Help("Alert pull cycles, by result.")
                                    .Register(registry);
  // The bucket bounds are given to Add and not to the builder, so each Add on a histogram family
  // has to pass them.
  Histogram& pullSeconds = BuildHistogram()
                               .Name("vorn_alert_pull_duration_seconds")
                               .Help("Duration of an alert pull cycle.")
                               .Register(registry)
                               .Add({}, requestBuckets());
  Counter& stored = BuildCounter()
                        .Name("vorn_alerts_stored_total")
                        .Help("Alert occurrences stored.")
                        .Register(registry)
                        .Add({});
  Counter& ended = BuildCounter()
                       .Name("vorn_alerts_ended_total")
                       .Help("Alert occurrences given their end time.")
                       .Register(registry)
                       .Add({});
  Gauge& unsaved = BuildGauge()
                       .Name("vorn_alerts_unsaved")
                       .Help("Alert occurrences carried from cycle to cycle until they can be stored.")
                       .Register(registry)
                       .Add({});
  Family<Counter>& rebuilds = BuildCounter()
                                  .Name("vorn_rules_rebuilds_total")
                                  .Help("Rules file steps, by result: validated, applied, restored.")
                                  .Register(registry);
  Family<Counter>& peerNotices = BuildCounter()
                                     .Name("vorn_peer_notices_total")
                                     .Help("Other instances told to rebuild, by result.")
                                     .Register(registry);
  Family<Counter>& gatewayRequests = BuildCounter()
                                         .Name("vorn_gateway_requests_total")
                                         .Help("Calls on the platform gateway, by call and result.")
                                         .Register(registry);
  Family<Histogram>& gatewaySeconds = BuildHistogram()
                                          .Name("vorn_gateway_request_duration_seconds")
                                          .Help("Duration of a call on the platform gateway, by call.")
                                          .Register(registry);
  Family<Gauge>& pool = BuildGauge()
                            .Name("vorn_pg_pool_connections")
                            .Help("PostgreSQL pool connections, by state.")
                            .Register(registry);
  Counter& redisErrors = BuildCounter()
                             .Name("vorn_redis_errors_total")
                             .Help("Redis commands that failed.")
                             .Register(registry)
                             .Add({});
  Gauge& terminals = BuildGauge()
                         .Name("vorn_terminal_sessions")
                         .Help("Open web terminal sessions.")
                         .Register(registry)
                         .Add({});
  Family<Gauge>& buildInfo = BuildGauge()
                                 .Name("vorn_build_info")
                                 .Help("The running build: its version and revision.")
                                 .Register(registry);

  // The series of each route, method and code, found once: a request then costs one lookup
  // under a shared lock instead of building two label sets.
  struct RequestSeries {
    // The count belongs to route, method and code, the histogram to the route alone, so several
    // entries can point to the same histogram. The pointers stay good because no series is ever
    // removed from its family.
    Counter* count;
    Histogram* seconds;
  };
  // Guards the map only; the counters and histograms it points to are thread-safe themselves.
  std::shared_mutex seriesMu;
  std::unordered_map<std::string, RequestSeries> series;

  // Guards the two callbacks, and is held while Exposition calls them.
  std::mutex watchMu;
  std::function<int64_t()> readConnections;
  std::function<PoolState()> readPool;
};

Metrics::Metrics() : f_(std::make_unique<Families>()) {}
// Defined here, where Families is complete, because the unique_ptr needs the full type to delete
// it.
Metrics::~Metrics() = default;

// Labels are reduced first, so the map and the families see the same bounded method names. A known
// combination takes the shared lock only; a new one creates its series and then takes the lock
// exclusively to remember them.
void Metrics::Request(std::string_view route, std::string_view method, int code, std::chrono::nanoseconds took) {
  const std::string_view r = RouteLabel(route), m = MethodLabel(method);
  // The parts are joined by line ends: a BREW request on /healthz answered with 200 gives
  // "/healthz\nother\n200".
  std::string key;
  key.reserve(r.size() + m.size() + 8);
  key.append(r).push_back('\n');
  key.append(m).push_back('\n');
  key += std::to_string(code);
  Families::RequestSeries s{};
  bool found = false;
  {
    std::shared_lock lock(f_->seriesMu);
    if (auto it = f_->series.find(key); it != f_->series.end()) {
      // Copied out, so the lock is released before the series are updated.
      s = it->second;
      found = true;
    }
  }
  // Two threads may both miss the same key. Add returns the existing series for equal labels, so
  // both get the same pointers, and emplace keeps the first entry.
  if (!found) {
    s.count = &f_->requests.Add({{"route", std::string(r)}, {"method", std::string(m)}, {"code", std::to_string(code)}});
    s.seconds = &f_->requestSeconds.Add({{"route", std::string(r)}}, requestBuckets());
    std::unique_lock lock(f_->seriesMu);
    f_->series.emplace(std::move(key), s);
  }
  s.count->Increment();
  s.seconds->Observe(seconds(took));
}

void Metrics::ProxyUpstreamError() { f_->upstreamErrors.Increment(); }
// Add finds the existing series when the reason was seen before. Each new text makes a series that
// stays, so reasons must come from a small fixed set.
void Metrics::Rejected(std::string_view reason) { f_->rejected.Add({{"reason", std::string(reason)}}).Increment(); }

void Metrics::AlertPullCycle(std::string_view result, std::chrono::nanoseconds took) {
  f_->pullCycles.Add({{"result", std::string(result)}}).Increment();
  // Observed whatever the result, so failed cycles are part of the durations too.
  f_->pullSeconds.Observe(seconds(took));
}
void Metrics::AlertsStored(uint64_t n) { f_->stored.Increment(static_cast<double>(n)); }
void Metrics::AlertsEnded(uint64_t n) { f_->ended.Increment(static_cast<double>(n)); }
// Sets the present number instead of adding to it: 4 followed by 1 reads 1.
void Metrics::AlertsUnsaved(int64_t n) { f_->unsaved.Set(static_cast<double>(n)); }

void Metrics::RulesRebuild(std::string_view result) { f_->rebuilds.Add({{"result", std::string(result)}}).Increment(); }
void Metrics::PeerNotice(std::string_view result) { f_->peerNotices.Add({{"result", std::string(result)}}).Increment(); }

void Metrics::GatewayRequest(std::string_view call, std::string_view result, std::chrono::nanoseconds took) {
  f_->gatewayRequests.Add({{"call", std::string(call)}, {"result", std::string(result)}}).Increment();
  // Labelled by call only, so the durations of successful and failed calls fall into one
  // histogram.
  f_->gatewaySeconds.Add({{"call", std::string(call)}}, requestBuckets()).Observe(seconds(took));
}

void Metrics::RedisError() { f_->redisErrors.Increment(); }
void Metrics::TerminalOpened() { f_->terminals.Increment(); }
void Metrics::TerminalClosed() { f_->terminals.Decrement(); }

// The value is a constant 1; the information is in the labels. A second call with other texts
// would add a series beside the first.
void Metrics::BuildInfo(std::string_view version, std::string_view revision) {
  f_->buildInfo.Add({{"version", std::string(version)}, {"revision", std::string(revision)}}).Set(1);
}

// The callback later runs on the thread that calls Exposition, with watchMu held. It must not call
// WatchConnections, WatchPool or Exposition on this object, which would lock the mutex again, and
// what it captures must live as long as it is registered.
void Metrics::WatchConnections(std::function<int64_t()> read) {
  std::lock_guard lock(f_->watchMu);
  f_->readConnections = std::move(read);
}

void Metrics::WatchPool(std::function<PoolState()> read) {
  std::lock_guard lock(f_->watchMu);
  f_->readPool = std::move(read);
}

std::string Metrics::Exposition() {
  {
    // Reading and setting happen under one lock, so of two concurrent calls the one with the older
    // value cannot overwrite the newer.
    std::lock_guard lock(f_->watchMu);
    if (f_->readConnections) f_->connections.Set(static_cast<double>(f_->readConnections()));
    // Without a pool callback the two state series are never created, whereas the connections
    // gauge is exposed as 0.
    if (f_->readPool) {
      auto p = f_->readPool();
      f_->pool.Add({{"state", "idle"}}).Set(static_cast<double>(p.Idle));
      f_->pool.Add({{"state", "in_use"}}).Set(static_cast<double>(p.InUse));
    }
  }
  std::ostringstream out;
  // Collected after the gauges are set, so the text carries the values just read.
  prometheus::TextSerializer().Serialize(out, f_->registry.Collect());
  return out.str();
}

}  // namespace vorn::metrics
