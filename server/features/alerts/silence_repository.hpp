// The Alertmanager silence of each occurrence, kept in its nullable silence_id column: null when
// it has none, a claim while an instance creates one, else the silence's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/features/alerts/alert_key.hpp"
#include "server/utils/result.hpp"
#include "server/utils/sharedslot.hpp"

namespace vorn::dbmanager {
class PgPool;
}

namespace vorn::alerts {

// What a silence's matchers need of its occurrence.
struct SilenceTarget {
  std::string AlertName, GroupId, IP;
};
// (occurrence id, silence id or confirmation time)
using OccurrenceSilences = std::vector<std::pair<int64_t, std::string>>;

class SilenceRepository {
 public:
  explicit SilenceRepository(const utils::SharedSlot<dbmanager::PgPool>& pool) : pool_(pool) {}

  // Sets the claim when the occurrence still fires, is confirmed and has no silence (or only a
  // claim made before staleBefore, in unix seconds): what the silence's matchers need, or
  // nothing when there is no silence to make or another instance makes it.
  Result<std::optional<SilenceTarget>> Claim(int64_t id, const std::string& claim, int64_t staleBefore);
  // Puts the silence's id in place of the claim. Nothing when the claim is gone; else whether
  // the occurrence is over already (ended or completed), so that the silence is expired at once.
  Result<std::optional<bool>> Store(int64_t id, const std::string& claim, const std::string& silenceId);
  // Gives a claim up: the silence could not be made.
  vorn::Error Release(int64_t id, const std::string& claim);
  // The silences (occurrence id, silence id) of the given occurrences that are over.
  Result<OccurrenceSilences> OfOccurrences(const std::vector<int64_t>& ids);
  // The silences of the newest occurrence of each key, once it ended.
  Result<OccurrenceSilences> OfEnded(const std::vector<OccurrenceKey>& keys);
  // Confirmed occurrences that still fire and have no silence, or only a claim made before
  // staleBefore (unix seconds): (id, confirmation time), the newest first, at most limit, of
  // those confirmed at confirmedSince (local time text) or later.
  Result<OccurrenceSilences> Unsilenced(int64_t staleBefore, const std::string& confirmedSince, size_t limit);
  // Of the given (occurrence id, silence id), those whose occurrence is over (ended or
  // completed) and holds that silence or only a claim, at most limit.
  Result<OccurrenceSilences> OverOf(const OccurrenceSilences& silences, size_t limit);

 private:
  const utils::SharedSlot<dbmanager::PgPool>& pool_;
};

}  // namespace vorn::alerts
