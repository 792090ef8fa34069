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
#include <vector>

#include "server/features/alerts/apply_cycle.hpp"
#include "server/features/alerts/call_limits.hpp"
#include "server/utils/result.hpp"

namespace vorn::global {
class Clock;
}

namespace vorn::alerts {

// The alert pull: every period Prometheus's firing alerts are compared with the previous pull.
// One cycle runs at a time, whoever starts it.
class AlertPullLoop {
 public:
  using EndedHook = std::function<void(std::vector<OccurrenceKey>)>;
  struct Options {
    std::string Prometheus;  // its host:port
    CallLimits Call = kPrometheusAlertsCall;
    // A period of zero keeps the default of 30 s.
    std::chrono::nanoseconds Period{0};
    // Whether Prometheus was restarted since it was last asked: the loop then skips one tick.
    std::function<bool()> Restarted;
    // When given: counts the cycles, the stored and ended occurrences and those carried.
    std::shared_ptr<metrics::Metrics> Metrics;
    // When given: hears of the occurrences each cycle stamped the end of.
    EndedHook Ended;
    // When given: hears of each cycle once it is over (whether its pull failed or not).
    std::function<void()> Cycled;
  };
  // The occurrences are read and written in store; the cycles' times come from clock.
  AlertPullLoop(Options options, OccurrenceStore& store, const global::Clock& clock);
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
  // One cycle from the previous state; returns the next.
  std::vector<CarriedAlert> applyCycle(PreviousState previous, std::vector<AlertResponse> current);
  // Counts one cycle that began at start and left next as the state.
  void countCycle(std::chrono::steady_clock::time_point start, const std::vector<CarriedAlert>* next);

  const Options options_;
  const std::chrono::nanoseconds period_;
  OccurrenceStore& store_;
  const global::Clock& clock_;
  std::mutex cycleMu_;  // one cycle at a time; guards previous_
  std::vector<CarriedAlert> previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorn::alerts
