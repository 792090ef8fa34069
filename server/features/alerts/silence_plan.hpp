// What a silence of a confirmed alert holds and when its Alertmanager calls are tried again:
// pure rules, no I/O.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/utils/url.hpp"

namespace vorn::alerts::silence {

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
inline constexpr std::string_view kCommentPrefix = "confirmed on the platform: alert occurrence ";
inline std::string CommentFor(int64_t occurrenceId) {
  return std::string(kCommentPrefix) + std::to_string(occurrenceId);
}
// The occurrence a silence's comment names, when it is one of ours (exactly as CommentFor writes it).
inline std::optional<int64_t> OccurrenceOf(std::string_view comment) {
  if (comment.substr(0, kCommentPrefix.size()) != kCommentPrefix) return std::nullopt;
  auto digits = comment.substr(kCommentPrefix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0 || digits.front() == '0') {
    return std::nullopt;
  }
  return id;
}

// A matcher of Alertmanager's filter syntax, name="value", the value quoted with its
// backslashes, quotes and line breaks escaped.
inline std::string FilterOf(const Matcher& m) {
  std::string out = m.Name + "=\"";
  for (char c : m.Value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

// An answer of Alertmanager that it will give again to the same request: a client error, but
// not a time-out of the request (408) or a refusal for now (429). Such a call is not tried again.
inline bool IsRefusal(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// A silence as Alertmanager lists it.
struct Listed {
  std::string Id;
  std::string State;  // "active", "pending" or "expired"
  std::string Comment;
};

// Of a list of silences, the one made for the occurrence already (its comment names it) and not
// expired: a silence whose answer was lost is kept instead of made twice.
inline std::optional<std::string> MadeAlready(const std::vector<Listed>& silences, int64_t occurrence) {
  const auto comment = CommentFor(occurrence);
  for (const auto& s : silences) {
    if (s.State != "expired" && !s.Id.empty() && s.Comment == comment) return s.Id;
  }
  return std::nullopt;
}

// The silences of a list that are still in force and were made for an occurrence: (occurrence,
// silence id), at most `limit`. Whether the occurrence is over is the database's to say.
inline std::vector<std::pair<int64_t, std::string>> InForce(const std::vector<Listed>& silences, size_t limit) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& s : silences) {
    if (out.size() >= limit) break;
    if (s.State == "expired" || s.Id.empty()) continue;
    if (auto occurrence = OccurrenceOf(s.Comment)) out.emplace_back(*occurrence, s.Id);
  }
  return out;
}

}  // namespace vorn::alerts::silence
