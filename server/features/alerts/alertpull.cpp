/*
 * Pulls the firing alerts from Prometheus at a fixed period and compares each answer with the
 * occurrences carried from the cycle before. PullAlert runs the first cycle from the store's open
 * occurrences and then starts the thread, which repeats RunOnce until Stop. cycleMu_ lets one
 * cycle run at a time and guards previous_; mu_ guards the stop flag and the start of the thread.
 */
#include "server/features/alerts/alertpull.hpp"

#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/prometheus_alerts.hpp"
#include "server/global/services.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::alerts {
namespace {

constexpr auto kDefaultPeriod = std::chrono::seconds(30);

}  // namespace

// A period of zero or less falls back to the default; run() needs a positive one, or its catch-up
// loop would not end.
AlertPullLoop::AlertPullLoop(Options options, OccurrenceStore& store, const global::Clock& clock)
    : options_(std::move(options)),
      period_(options_.Period.count() > 0 ? options_.Period : kDefaultPeriod),
      store_(store),
      clock_(clock) {}

// The returned list is the next cycle's previous state. Ended occurrences are collected only when
// a callback wants them, and handed over after processing; a failure to sum the counts is logged
// and does not undo the cycle.
std::vector<CarriedAlert> AlertPullLoop::applyCycle(PreviousState previous, std::vector<AlertResponse> current) {
  std::vector<OccurrenceKey> ended;
  auto next = processAlerts(std::move(previous), std::move(current), store_, TableTime(clock_.Now()),
                            options_.Metrics.get(), options_.Ended ? &ended : nullptr);
  if (options_.Ended && !ended.empty()) options_.Ended(std::move(ended));
  if (auto err = store_.SumCounts()) logger::Error("汇总告警计数失败：%s", err.text().c_str());
  return next;
}

// A null list means the pull itself failed. Otherwise one unsaved entry is enough to count the
// cycle as store_failed.
void AlertPullLoop::countCycle(std::chrono::steady_clock::time_point start, const std::vector<CarriedAlert>* next) {
  if (options_.Cycled) options_.Cycled();
  const auto& metrics = options_.Metrics;
  if (!metrics) return;
  const auto took = std::chrono::steady_clock::now() - start;
  if (!next) return metrics->AlertPullCycle("pull_failed", took);
  int64_t unsaved = 0;
  for (const auto& a : *next) unsaved += a.unsaved ? 1 : 0;
  metrics->AlertsUnsaved(unsaved);
  metrics->AlertPullCycle(unsaved > 0 ? "store_failed" : "ok", took);
}

// The thread uses this object, so it has to be joined before the members go.
AlertPullLoop::~AlertPullLoop() { Stop(); }

vorn::Error AlertPullLoop::PullAlert() {
  {
    std::lock_guard cycle(cycleMu_);
    const auto start = std::chrono::steady_clock::now();
    // The open occurrences are read before the pull; if either fails, no thread is started and the
    // call can be repeated.
    auto open = store_.Open();
    if (!open) return open.error();
    auto got = pullAlert(options_.Prometheus, options_.Call);
    if (!got) {
      countCycle(start, nullptr);
      return got.error();
    }
    previous_ = applyCycle(PreviousState(std::move(*open)), std::move(*got));
    countCycle(start, &previous_);
  }
  std::lock_guard lock(mu_);
  // A repeated call does not start a second thread, and after Stop none starts.
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
  return {};
}

vorn::Error AlertPullLoop::RunOnce() {
  std::lock_guard cycle(cycleMu_);
  const auto start = std::chrono::steady_clock::now();
  auto got = pullAlert(options_.Prometheus, options_.Call);
  // A failed pull leaves previous_ untouched, so the next good answer is compared with the last
  // known state and nothing counts as ended meanwhile.
  if (!got) {
    countCycle(start, nullptr);
    logger::Error("Error pull alerts from zelta-monitor: %s", got.error().text().c_str());
    return got.error();
  }
  // The previous state is taken by the cycle (previous_ is only read under cycleMu_).
  previous_ = applyCycle(PreviousState(std::move(previous_)), std::move(*got));
  countCycle(start, &previous_);
  return {};
}

void AlertPullLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the thread cannot miss it between testing the flag and going to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the check for a call from the loop's own thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// A tick every period; ticks that fall while a cycle runs are dropped, and a tick right after
// a Prometheus restart is skipped.
void AlertPullLoop::run() {
  using clock = std::chrono::steady_clock;
  // The first tick is one period away because PullAlert has just run a cycle.
  auto next = clock::now() + period_;
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    // Released during the cycle so that Stop can set the flag meanwhile; its join then waits for
    // the cycle to end.
    lock.unlock();
    if (options_.Restarted && options_.Restarted()) {
      next += period_;
    } else {
      (void)RunOnce();
      next += period_;
      // With a period of 30 s, a cycle begun at 30 and over at 95 moves next from 60 to 120: the
      // ticks stay on their grid.
      auto now = clock::now();
      while (next <= now) next += period_;  // dropped ticks
    }
    lock.lock();
  }
}

}  // namespace vorn::alerts
