// A pull cycle's plan carried out against the stored occurrences.
#pragma once

#include <string>
#include <vector>

#include "server/features/alerts/reconcile.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::alerts {

// What the pull reads and writes of the stored occurrences.
class OccurrenceStore {
 public:
  virtual ~OccurrenceStore() = default;
  // The occurrences still firing (no end time).
  virtual Result<std::vector<model::Alert>> Open() = 0;
  // Stores a new occurrence and fills in its id. An error of kind Duplicate: it is stored
  // already (by another instance).
  virtual vorn::Error Insert(model::Alert& row) = 0;
  // Writes the end time of the newest occurrence of the key.
  virtual vorn::Error End(const OccurrenceKey& key, const std::string& endTime) = 0;
  // Sums the kept alert counts changed since the last time.
  virtual vorn::Error SumCounts() = 0;
};

// At most this many ended occurrences wait for the database; beyond it the oldest are given up,
// so that a long outage does not grow the loop's memory without end.
inline constexpr size_t kMaxUnsavedEnded = 10000;

// Carries out a plan made at `now` and returns the previous state for the next cycle: the
// carried entries, the entries whose end time could not be written, the ended ones still not
// stored and the current ones (those whose insert failed carried whole, as unsaved). Failures
// are logged and dealt with entry by entry; the cycle itself does not fail. metrics, when given,
// counts the occurrences stored and ended; ended, when given, receives the occurrences whose end
// time was written.
std::vector<CarriedAlert> ApplyPlan(CyclePlan plan, OccurrenceStore& store, const std::string& now,
                                    metrics::Metrics* metrics = nullptr, std::vector<OccurrenceKey>* ended = nullptr);

// One cycle: Reconcile, then ApplyPlan.
std::vector<CarriedAlert> processAlerts(PreviousState previous, std::vector<AlertResponse> current,
                                        OccurrenceStore& store, const std::string& now,
                                        metrics::Metrics* metrics = nullptr,
                                        std::vector<OccurrenceKey>* ended = nullptr);

}  // namespace vorn::alerts
