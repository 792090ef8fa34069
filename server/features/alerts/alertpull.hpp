// Alert ingestion: every pull period the firing alerts of Prometheus are compared with the
// previous pull; new ones are stored, ended ones get their end time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/features/alerts/alert_repository.hpp"
#include "server/model/foreign.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::service {

struct AlertResponse : model::PromAlert {
  // Not stored yet: its insert failed for another reason than a duplicate. Carried from cycle to
  // cycle until stored; endedAt is its end time once it stopped firing before that.
  bool unsaved = false;
  std::string endedAt;
};

// The previous state: the stored open rows (first cycle) or the last pull.
using PreviousState = std::variant<std::vector<model::Alert>, std::vector<AlertResponse>>;

// The alert pull: every period Prometheus's firing alerts are compared with the previous pull.
// One cycle runs at a time, whoever starts it.
class AlertPullLoop {
 public:
  // A period of zero keeps the default of 30 s. restarted tells whether Prometheus was
  // restarted since it was last asked: the loop then skips one tick.
  // metrics, when given, counts the cycles, the stored and ended occurrences and those carried.
  // ended, when given, hears of the occurrences each cycle stamped the end of.
  using EndedHook = std::function<void(std::vector<dao::OccurrenceKey>)>;
  AlertPullLoop(std::chrono::nanoseconds period, std::function<bool()> restarted,
                std::shared_ptr<metrics::Metrics> metrics = nullptr, EndedHook ended = nullptr);
  ~AlertPullLoop();
  AlertPullLoop(const AlertPullLoop&) = delete;
  AlertPullLoop& operator=(const AlertPullLoop&) = delete;

  // The first cycle, against the stored open occurrences, synchronously; then the loop on its
  // own thread. A failure of the first cycle starts no loop.
  vorn::Error PullAlert();
  // One cycle now (its pull failure is logged and returned).
  vorn::Error RunOnce();
  // Ends the loop; a cycle under way finishes first.
  void Stop();

 private:
  void run();

  const std::chrono::nanoseconds period_;
  const std::function<bool()> restarted_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  const EndedHook ended_;
  // One cycle from the previous state; returns the next.
  std::vector<AlertResponse> applyCycle(const PreviousState& previous, const std::vector<AlertResponse>& current);
  // Counts one cycle that began at start and left next as the state.
  void countCycle(std::chrono::steady_clock::time_point start, const std::vector<AlertResponse>* next);
  std::mutex cycleMu_;  // one cycle at a time; guards previous_
  std::vector<AlertResponse> previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};
// One request to Prometheus: the firing entries of its answer.
Result<std::vector<AlertResponse>> pullAlert();
// Parses an answer of /api/v1/alerts (exposed for tests).
Result<std::vector<AlertResponse>> parseAlertsResponse(const std::string& body);
// Applies one cycle and returns the previous state for the next one: the current list (the
// entries whose insert failed marked unsaved), plus the previous entries whose end time could
// not be written and those that ended before they could be stored. Failures are logged and
// dealt with entry by entry; the cycle itself does not fail.
// metrics, when given, counts the occurrences stored and ended; ended, when given, receives the
// occurrences whose end time was written.
std::vector<AlertResponse> processAlerts(const PreviousState& previous, const std::vector<AlertResponse>& current,
                                         metrics::Metrics* metrics = nullptr,
                                         std::vector<dao::OccurrenceKey>* ended = nullptr);
std::string getAlertKey(const AlertResponse& a);
// RFC 3339 to Asia/Shanghai local time text; the fraction is dropped.
Result<std::string> utcTimeToAsia(const std::string& t);
// The host address of a scrape instance: the text before its first ':'.
std::string HostOfInstance(const std::string& instance);

}  // namespace vorn::service
