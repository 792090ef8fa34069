// One pull cycle decided: the previous state against the firing entries Prometheus reports now.
// Pure: no I/O, no clock; the cycle's time is given.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "server/features/alerts/alert_key.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::alerts {

// The previous state: the stored open rows (first cycle) or what the last cycle carried.
using PreviousState = std::variant<std::vector<model::Alert>, std::vector<CarriedAlert>>;

// A firing entry not recorded yet, with its start time as the table keeps it (or why it cannot
// be read: that entry is left out of this cycle and tried again at the next).
struct NewOccurrence {
  AlertResponse alert;
  Result<std::string> start = std::string();
};

// An occurrence that stopped firing before it could be stored, with its start time.
struct EndedUnsaved {
  CarriedAlert alert;  // its unsaved part is set, endedAt among it
  std::string start;
};

// What one cycle does, each list in the order it is done.
struct CyclePlan {
  // Recorded and still firing: carried to the next cycle as they are, by key alone.
  std::vector<CarriedAlert> carried;
  // Recorded and no longer reported: their end time (the cycle's time) is written.
  std::vector<CarriedAlert> toEnd;
  // Not stored yet and no longer firing, the oldest first: stored as ended occurrences.
  std::vector<EndedUnsaved> toStoreEnded;
  // Reported and not recorded (new, or not stored yet), in key order: stored as firing.
  std::vector<NewOccurrence> toInsert;
};

// Compares the previous state with the current entries at the cycle's time `now` (local time
// text). Of entries with the same key the later one counts; keys compare as the text
// name--group--host. Both lists are taken: the entries move into the plan.
CyclePlan Reconcile(PreviousState previous, std::vector<AlertResponse> current, const std::string& now);

// The record of an occurrence stored from a firing entry: ended when endTime is set.
model::Alert OccurrenceRow(const AlertResponse& a, const std::string& start, const std::string& endTime);

}  // namespace vorn::alerts
