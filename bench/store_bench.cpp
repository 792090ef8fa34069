// Store benchmarks, each beside plain psql doing the same work on the same server:
//   insert  N new alert occurrences through the occurrence repository (one transaction each)
//   query   every stored row, newest first, and their count (the dashboard's read of all rows)
//   ingest  one ingestion cycle: pull the alerts answer at BENCH_ALERTS_ADDR (host:port), store the
//           new occurrences, then a second cycle with no change (pulled anew; its time is that of
//           the cycle after the pull)
// Usage: store_bench insert N | query | ingest   (connection from VORN_PG_* variables)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/config/config.hpp"
#include "server/dbmanager/dbinit.hpp"
#include "server/features/alerts/apply_cycle.hpp"
#include "server/features/alerts/occurrence_repository.hpp"
#include "server/features/alerts/prometheus_alerts.hpp"
#include "server/global/services.hpp"
#include "server/utils/timeutil.hpp"

using namespace vorn;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s insert N | query\n", argv[0]);
    return 2;
  }
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  config::DBServer db{env("VORN_PG_HOST"), env("VORN_PG_PORT"), env("VORN_PG_USER"), env("VORN_PG_PASSWORD"),
                      env("BENCH_DB")};
  if (auto err = dbmanager::DBInit(db)) {
    std::fprintf(stderr, "DBInit: %s\n", err.text().c_str());
    return 1;
  }
  alerts::OccurrenceRepository occurrences(global::Shared().pgsql);
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  long n = 0;
  if (mode == "insert") {
    n = argc > 2 ? std::atol(argv[2]) : 10000;
    const std::string prefix = env("BENCH_PREFIX");
    for (long i = 0; i < n; ++i) {
      model::Alert a;
      a.AlertName = prefix + "alert-" + std::to_string(i);
      a.GroupId = "group-" + std::to_string(i % 200);
      a.IP = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
      a.UserName = "alice";
      a.DepartmentName = "ops";
      a.AlertLevel = "紧急";
      a.Summary = "CPU使用率过高,请尽快处理!";
      a.Metric = "cpu使用率";
      a.Description = "CPU使用大于80%，当前使用率{{ $value }}%. ";
      a.AlertTime = "2024-05-02 00:30:05";
      a.HandleState = "待确认";
      if (auto err = occurrences.Insert(a)) {
        std::fprintf(stderr, "SaveAlertList: %s\n", err.text().c_str());
        return 1;
      }
    }
  } else if (mode == "ingest") {
    const std::string addr = env("BENCH_ALERTS_ADDR");
    auto pulled = alerts::pullAlert(addr, alerts::kPrometheusAlertsCall);
    if (!pulled) {
      std::fprintf(stderr, "pullAlert: %s\n", pulled.error().text().c_str());
      return 1;
    }
    // As the pull loop does: the lists are moved into the cycle, and the next cycle pulls anew
    // with the state the first one left.
    auto next = alerts::processAlerts(alerts::PreviousState(std::vector<alerts::CarriedAlert>{}), std::move(*pulled),
                                      occurrences, utils::LocalNowText());
    n = static_cast<long>(next.size());
    double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto again = alerts::pullAlert(addr, alerts::kPrometheusAlertsCall);
    if (!again) {
      std::fprintf(stderr, "pullAlert: %s\n", again.error().text().c_str());
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    (void)alerts::processAlerts(alerts::PreviousState(std::move(next)), std::move(*again), occurrences,
                                utils::LocalNowText());
    double second = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("ingest rows=%ld seconds=%.3f rate=%.0f/s unchanged_cycle_seconds=%.4f\n", n, first, n / first, second);
    return 0;
  } else {
    auto all = occurrences.All();
    if (!all || !all->Total) {
      std::fprintf(stderr, "Query: %s\n", (all ? all->Total.error() : all.error()).text().c_str());
      return 1;
    }
    n = static_cast<long>(all->Rows.size());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s rows=%ld seconds=%.3f rate=%.0f/s\n", mode.c_str(), n, secs, n / secs);
  return 0;
}
