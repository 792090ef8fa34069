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

// One firing entry of Prometheus's answer.
using AlertResponse = model::PromAlert;

// One occurrence carried from a cycle to the next: its key parts and, while it is not stored
// yet, the whole entry.
struct CarriedAlert {
  std::string alertname, group, ip;  // ip: the host of the instance
  struct Unsaved {
    AlertResponse alert;
    // Its end time, once it stopped firing before it could be stored.
    std::string endedAt;
  };
  // Set while it is not stored yet: its insert failed for another reason than a duplicate.
  std::unique_ptr<Unsaved> unsaved;
};

// The previous state: the stored open rows (first cycle) or what the last cycle carried.
using PreviousState = std::variant<std::vector<model::Alert>, std::vector<CarriedAlert>>;

// The alert pull: every period Prometheus's firing alerts are compared with the previous pull.
// One cycle runs at a time, whoever starts it.
class AlertPullLoop {
 public:
  // A period of zero keeps the default of 30 s. restarted tells whether Prometheus was
  // restarted since it was last asked: the loop then skips one tick.
  // metrics, when given, counts the cycles, the stored and ended occurrences and those carried.
  // ended, when given, hears of the occurrences each cycle stamped the end of; cycled, when
  // given, of each cycle once it is over (whether its pull failed or not).
  using EndedHook = std::function<void(std::vector<dao::OccurrenceKey>)>;
  AlertPullLoop(std::chrono::nanoseconds period, std::function<bool()> restarted,
                std::shared_ptr<metrics::Metrics> metrics = nullptr, EndedHook ended = nullptr,
                std::function<void()> cycled = nullptr);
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
  const std::function<void()> cycled_;
  // One cycle from the previous state; returns the next.
  std::vector<CarriedAlert> applyCycle(PreviousState previous, std::vector<AlertResponse> current);
  // Counts one cycle that began at start and left next as the state.
  void countCycle(std::chrono::steady_clock::time_point start, const std::vector<CarriedAlert>* next);
  std::mutex cycleMu_;  // one cycle at a time; guards previous_
  std::vector<CarriedAlert> previous_;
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
// entries whose insert failed carried whole, as unsaved), plus the previous entries whose end
// time could not be written and those that ended before they could be stored. Failures are
// logged and dealt with entry by entry; the cycle itself does not fail. Both lists are taken
// (moved in): the entries go into the next state or are released as they are dealt with.
// metrics, when given, counts the occurrences stored and ended; ended, when given, receives the
// occurrences whose end time was written.
std::vector<CarriedAlert> processAlerts(PreviousState previous, std::vector<AlertResponse> current,
                                        metrics::Metrics* metrics = nullptr,
                                        std::vector<dao::OccurrenceKey>* ended = nullptr);
// name--group--host, the key an occurrence is known by from cycle to cycle.
std::string getAlertKey(const AlertResponse& a);
std::string getAlertKey(const CarriedAlert& a);
// RFC 3339 to Asia/Shanghai local time text; the fraction is dropped.
Result<std::string> utcTimeToAsia(const std::string& t);
// The host address of a scrape instance ("10.0.0.7:9100", "[fd00::7]:9100"), as url::HostOf
// finds it.
std::string HostOfInstance(const std::string& instance);

}  // namespace vorn::service
