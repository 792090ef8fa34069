// The stored alert occurrences: searches, the visible list, the pull's writes and handle states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::dao {

// The texts of an alert search; an empty text adds no condition. Times are epoch milliseconds.
struct AlertFilter {
  std::string AlertName;
  std::string IP;
  std::string Level;
  std::string HandleState;
  std::string StartFrom, StartTo;
  std::string EndFrom, EndTo;
};

Result<std::vector<model::Alert>> QueryAlerting();
// The alert list of a caller computed in the database: the rows of the given addresses (exact
// match) that a search by state and fields finds (every row when search is false), newest
// first. Firing: no end time; waiting: ended and confirmed or waiting to be, the fields applying
// to both alternatives; completed: handled to the end. The fields: name and address contain
// the text, level and handling state equal it, start and end times lie in the range (both
// bounds given); a range whose bound is not epoch milliseconds ends the fields there and is
// logged, except on the waiting list, which then fails with that error. Count gives the number of such rows; Page reads
// limit rows (all when negative) from offset. No address: no row and no statement, but a time
// text the search cannot convert is logged or fails the call all the same.
enum class AlertState { All, Firing, Waiting, Completed };
struct VisibleAlerts {
  bool Search = false;  // false: every row of the addresses, no condition
  AlertState State = AlertState::All;
  AlertFilter Filter;
  std::vector<std::string> IPs;
};
Result<int64_t> CountVisibleAlerts(const VisibleAlerts& q);
Result<std::vector<model::Alert>> PageVisibleAlerts(const VisibleAlerts& q, int64_t limit, int64_t offset);

// Closes the newest occurrence of the triple with the non-empty fields of the record.
vorn::Error UpdateAlert(const std::string& alertName, const std::string& groupId, const std::string& ip,
                        const model::Alert& alert);
vorn::Error UpdateHandleState(int64_t id, const model::Alert& alert);
// Inserts a new firing occurrence; fills in its id.
vorn::Error SaveAlertList(model::Alert& alert);

}  // namespace vorn::dao
