// What a silence of a confirmed alert holds and when its Alertmanager calls are tried again:
// pure rules, no I/O.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/url.hpp"

namespace vorn::service::silence {

// How long a silence may last when no setting says.
inline constexpr std::chrono::hours kDefaultMax{24};
// An Alertmanager call is tried again, each wait twice the last from one second up to half a
// minute, until this long after the first try; then it is given up.
inline constexpr std::chrono::minutes kRetryWindow{5};
inline constexpr std::chrono::seconds kFirstWait{1};
inline constexpr std::chrono::seconds kLongestWait{30};
// A claim on an occurrence's silence that is older than this was left by an instance that
// stopped before it finished: another confirmation may take it over.
inline constexpr std::chrono::minutes kStaleClaim{10};

// The wait before try number `tries + 1`, after `tries` failed ones (tries >= 1).
inline std::chrono::seconds WaitAfter(int tries) {
  auto wait = kFirstWait;
  for (int i = 1; i < tries && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

// The occurrence's silence column while an instance is creating the silence: a marker that
// names when the claim was made (unix seconds), so that a claim left behind can be told.
inline constexpr std::string_view kClaimPrefix = "pending:";
inline std::string ClaimText(int64_t unixSeconds) { return std::string(kClaimPrefix) + std::to_string(unixSeconds); }
// A stored value that is a silence id (not empty, not a claim).
inline bool IsSilenceId(std::string_view stored) {
  return !stored.empty() && stored.substr(0, kClaimPrefix.size()) != kClaimPrefix;
}

struct Matcher {
  std::string Name;
  std::string Value;
};

// The equality matchers that select exactly one occurrence's alert: its name, the scrape
// instance the alert carries (the host's exporter address, host:port as the scrape targets
// write it) and the rule's group label.
inline std::vector<Matcher> MatchersOf(const std::string& alertName, const std::string& ip, const std::string& group,
                                       std::string_view exporterPort) {
  return {{"alertname", alertName}, {"instance", utils::url::JoinHostPort(ip, exporterPort)}, {"group", group}};
}

// The end of a silence of an alert confirmed at `confirmed`: `max` later (the default when max
// is not positive). Its expiry when the occurrence ends comes earlier.
template <class TimePoint, class Duration>
TimePoint EndOf(TimePoint confirmed, Duration max) {
  if (max.count() <= 0) return confirmed + kDefaultMax;
  return confirmed + std::chrono::duration_cast<typename TimePoint::duration>(max);
}

// The comment that ties a silence to its occurrence.
inline std::string CommentFor(int64_t occurrenceId) {
  return "confirmed on the platform: alert occurrence " + std::to_string(occurrenceId);
}

}  // namespace vorn::service::silence
