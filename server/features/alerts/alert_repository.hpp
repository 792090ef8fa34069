// The stored alert occurrences: searches, the visible list, the pull's writes and handle states.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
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
// Sums the kept alert counts changed since the last time (nothing when the database keeps
// none), so that counting stays a read of a few rows per address.
vorn::Error SumAlertCounts();
Result<std::vector<model::Alert>> PageVisibleAlerts(const VisibleAlerts& q, int64_t limit, int64_t offset);

// Closes the newest occurrence of the triple with the non-empty fields of the record.
vorn::Error UpdateAlert(const std::string& alertName, const std::string& groupId, const std::string& ip,
                        const model::Alert& alert);
vorn::Error UpdateHandleState(int64_t id, const model::Alert& alert);
// Inserts a new firing occurrence; fills in its id.
vorn::Error SaveAlertList(model::Alert& alert);

// The Alertmanager silence of an occurrence, kept in its nullable silence_id column: null when
// it has none, a claim while an instance creates one, else the silence's id.
struct SilenceTarget {
  std::string AlertName, GroupId, IP;
};
// Sets the claim when the occurrence still fires, is confirmed and has no silence (or only a
// claim made before staleBefore, in unix seconds): what the silence's matchers need, or nothing
// when there is no silence to make or another instance makes it.
Result<std::optional<SilenceTarget>> ClaimSilence(int64_t id, const std::string& claim, int64_t staleBefore);
// Puts the silence's id in place of the claim. Nothing when the claim is gone; else whether the
// occurrence is over already (ended or completed), so that the silence is expired at once.
Result<std::optional<bool>> StoreSilence(int64_t id, const std::string& claim, const std::string& silenceId);
// Gives a claim up: the silence could not be made.
vorn::Error ReleaseSilence(int64_t id, const std::string& claim);
// The silences (occurrence id, silence id) of the given occurrences that are over.
Result<std::vector<std::pair<int64_t, std::string>>> SilencesOfOccurrences(const std::vector<int64_t>& ids);
// The silences of the newest occurrence of each (alert name, group, address), once it ended.
struct OccurrenceKey {
  std::string AlertName, GroupId, IP;
};
Result<std::vector<std::pair<int64_t, std::string>>> SilencesOfEnded(const std::vector<OccurrenceKey>& keys);
// Confirmed occurrences that still fire and have no silence, or only a claim made before
// staleBefore (unix seconds): (id, confirmation time), the newest first, at most limit, of those
// confirmed at confirmedSince (local time text) or later.
Result<std::vector<std::pair<int64_t, std::string>>> Unsilenced(int64_t staleBefore, const std::string& confirmedSince,
                                                                size_t limit);
// Of the given (occurrence id, silence id), those whose occurrence is over (ended or completed)
// and holds that silence or only a claim, at most limit.
Result<std::vector<std::pair<int64_t, std::string>>> OverOf(const std::vector<std::pair<int64_t, std::string>>& silences,
                                                            size_t limit);

}  // namespace vorn::dao
