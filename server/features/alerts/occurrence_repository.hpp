// The stored alert occurrences: the visible list and its searches, the pull's writes and the
// handle states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/features/alerts/apply_cycle.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::dbmanager {
class PgPool;
}

namespace vorn::alerts {

// The texts of an alert search; an empty text adds no condition. Times are epoch milliseconds.
struct AlertFilter {
  std::string AlertName;
  std::string IP;
  std::string Level;
  std::string HandleState;
  std::string StartFrom, StartTo;
  std::string EndFrom, EndTo;
};

// The alert list of a caller computed in the database: the rows of the given addresses (exact
// match) that a search by state and fields finds (every row when search is false), newest
// first. Firing: no end time; waiting: ended and confirmed or waiting to be, the fields applying
// to both alternatives; completed: handled to the end. The fields: name and address contain
// the text, level and handling state equal it, start and end times lie in the range (both
// bounds given); a range whose bound is not epoch milliseconds ends the fields there and is
// logged, except on the waiting list, which then fails with that error. No address: no row and
// no statement, but a time text the search cannot convert is logged or fails the call all the
// same.
enum class AlertState { All, Firing, Waiting, Completed };
struct VisibleAlerts {
  bool Search = false;  // false: every row of the addresses, no condition
  AlertState State = AlertState::All;
  AlertFilter Filter;
  std::vector<std::string> IPs;
};

// Every stored occurrence, newest first, and their count. The count is read after the rows and
// may fail on its own: the rows read are kept beside its error.
struct AllAlerts {
  std::vector<model::Alert> Rows;
  Result<int64_t> Total = int64_t{0};
};

// The number of occurrences stored with one handle state (empty for a row without one).
struct StateCount {
  std::string State;
  int64_t Count = 0;
};

class OccurrenceRepository final : public OccurrenceStore {
 public:
  explicit OccurrenceRepository(const utils::SharedSlot<dbmanager::PgPool>& pool) : pool_(pool) {}

  Result<std::vector<model::Alert>> Open() override;
  vorn::Error Insert(model::Alert& row) override;
  vorn::Error End(const OccurrenceKey& key, const std::string& endTime) override;
  // Sums the kept alert counts changed since the last time (nothing when the database keeps
  // none), so that counting stays a read of a few rows per address.
  vorn::Error SumCounts() override;

  // Writes the non-empty fields of the record into the newest occurrence of the key.
  vorn::Error UpdateNewest(const OccurrenceKey& key, const model::Alert& alert);
  // Writes the non-empty fields of the record into the occurrence with that id.
  vorn::Error UpdateHandleState(int64_t id, const model::Alert& alert);
  // The number of the visible alerts; Page reads limit rows of them (all when negative) from
  // offset.
  Result<int64_t> CountVisible(const VisibleAlerts& q);
  Result<std::vector<model::Alert>> PageVisible(const VisibleAlerts& q, int64_t limit, int64_t offset);
  // The occurrences of the given addresses (exact match), counted per stored handle state, one
  // entry per state found. No address: no entry and no statement.
  Result<std::vector<StateCount>> CountByHandleState(const std::vector<std::string>& ips);
  // Fails when the rows cannot be read.
  Result<AllAlerts> All();

 private:
  const utils::SharedSlot<dbmanager::PgPool>& pool_;
};

}  // namespace vorn::alerts
