/*
 * Checks the label helpers by themselves, then records through one Metrics object and looks for
 * whole lines in its exposition. The expected lines therefore fix metric names, label names and
 * values together.
 */
#include "server/metrics/metrics.hpp"

#include <gtest/gtest.h>

using vorn::metrics::Metrics;

namespace {

// Matches a complete line, so an expected value of 2 is not found in a line ending in 20. The
// second test covers the first line, which has no line end before it.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

}  // namespace

TEST(MetricsTest, LabelsStayBounded) {
  EXPECT_EQ(vorn::metrics::RouteLabel(""), "unmatched");
  EXPECT_EQ(vorn::metrics::RouteLabel("/metrics"), "/metrics");
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
    EXPECT_EQ(vorn::metrics::MethodLabel(m), m);
  }
  // "get" and "GET " show that the match is exact, in case and in length.
  for (const char* m : {"get", "BREW", "", "PROPFIND", "GET "}) EXPECT_EQ(vorn::metrics::MethodLabel(m), "other") << m;
}

TEST(MetricsTest, RecordedValuesAppearInTheExposition) {
  Metrics m;
  // The first call creates the series and the other two find it in the map; all three must add up
  // in one counter.
  for (int i = 0; i < 3; ++i) m.Request("", "GET", 404, std::chrono::milliseconds(2));
  m.Request("/healthz", "BREW", 200, std::chrono::milliseconds(1));
  m.Rejected("queue_full");
  m.AlertPullCycle("store_failed", std::chrono::milliseconds(30));
  m.AlertsStored(2);
  m.AlertsUnsaved(4);
  m.RulesRebuild("applied");
  m.GatewayRequest("/api/hosts/list", "error", std::chrono::seconds(3));
  m.TerminalOpened();
  m.TerminalOpened();
  m.TerminalClosed();
  m.BuildInfo("1.2.3", "abc");
  m.WatchConnections([] { return int64_t{7}; });
  m.WatchPool([] { return Metrics::PoolState{3, 2}; });

  const std::string text = m.Exposition();
  // Labels come out sorted by name, not in the order Request passes them.
  EXPECT_TRUE(has(text, "vorn_http_requests_total{code=\"404\",method=\"GET\",route=\"unmatched\"} 3")) << text;
  EXPECT_TRUE(has(text, "vorn_http_requests_total{code=\"200\",method=\"other\",route=\"/healthz\"} 1")) << text;
  // The histogram carries the route only, so the /healthz request is not counted here.
  EXPECT_TRUE(has(text, "vorn_http_request_duration_seconds_count{route=\"unmatched\"} 3")) << text;
  EXPECT_TRUE(has(text, "vorn_http_rejected_total{reason=\"queue_full\"} 1")) << text;
  EXPECT_TRUE(has(text, "vorn_alert_pull_cycles_total{result=\"store_failed\"} 1")) << text;
  EXPECT_TRUE(has(text, "vorn_alerts_stored_total 2")) << text;
  EXPECT_TRUE(has(text, "vorn_alerts_unsaved 4")) << text;
  EXPECT_TRUE(has(text, "vorn_rules_rebuilds_total{result=\"applied\"} 1")) << text;
  EXPECT_TRUE(has(text, "vorn_gateway_requests_total{call=\"/api/hosts/list\",result=\"error\"} 1")) << text;
  EXPECT_TRUE(has(text, "vorn_terminal_sessions 1")) << text;
  EXPECT_TRUE(has(text, "vorn_build_info{revision=\"abc\",version=\"1.2.3\"} 1")) << text;
  EXPECT_TRUE(has(text, "vorn_http_connections 7")) << text;
  EXPECT_TRUE(has(text, "vorn_pg_pool_connections{state=\"idle\"} 3")) << text;
  EXPECT_TRUE(has(text, "vorn_pg_pool_connections{state=\"in_use\"} 2")) << text;
  EXPECT_TRUE(has(text, "# TYPE vorn_http_request_duration_seconds histogram")) << text;
}
