// What the scrape-target document is read from.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "server/dbmanager/pgpool.hpp"
#include "server/utils/pgarray.hpp"
#include "server/utils/result.hpp"

namespace vorn::promside {

// The server's array texts are walked where they lie, element by element: no list of the
// elements is kept. A text that is no array literal, or rule columns of different lengths,
// throw std::runtime_error (inside ReadTargetSources, the error it returns).

// Calls f(address) for every element of the array texts, in order.
template <class F>
void ForEachAddress(std::span<const std::string_view> arrays, F&& f) {
  std::string_view item;
  for (std::string_view text : arrays) {
    utils::PgArrayCursor cursor(text);
    while (cursor.Next(item)) f(item);
    if (cursor.Failed()) throw std::runtime_error("reading the target rows: unexpected array text");
  }
}

// One rule as the document needs it: its group label, owner and department, and the array text
// of its bound targets' addresses in stored order ("{}" when it has none).
struct RuleText {
  std::string_view Label, User, Dept, Addresses;
};

// The rules newest first, as the arrays of their columns and the address arrays of the rules
// that have targets (rule ids descending). Views into texts the reader keeps.
class RuleTexts {
 public:
  RuleTexts(std::string_view ids, std::string_view labels, std::string_view users, std::string_view depts,
            std::span<const std::pair<int64_t, std::string_view>> addresses)
      : ids_(ids), labels_(labels), users_(users), depts_(depts), addresses_(addresses) {}

  // Calls f(const RuleText&) for every rule, newest first; the views live until f returns.
  template <class F>
  void ForEach(F&& f) const {
    utils::PgArrayCursor ids(ids_), labels(labels_), users(users_), depts(depts_);
    std::string_view id, label, user, dept;
    size_t next = 0;
    while (true) {
      // Every column advanced, so that one that ends before the others is seen.
      const int got = ids.Next(id) + labels.Next(label) + users.Next(user) + depts.Next(dept);
      if (got != 4) {
        if (ids.Failed() || labels.Failed() || users.Failed() || depts.Failed())
          throw std::runtime_error("reading the target rows: unexpected array text");
        if (got != 0) throw std::runtime_error("reading the target rows: columns of different lengths");
        return;
      }
      int64_t v = 0;
      std::from_chars(id.data(), id.data() + id.size(), v);
      while (next < addresses_.size() && addresses_[next].first > v) ++next;  // not among the rules
      std::string_view addrs = "{}";
      if (next < addresses_.size() && addresses_[next].first == v) addrs = addresses_[next++].second;
      f(RuleText{label, user, dept, addrs});
    }
  }

 private:
  std::string_view ids_, labels_, users_, depts_;
  std::span<const std::pair<int64_t, std::string_view>> addresses_;
};

// Receives what the scrape-target document needs. The views of both calls live until
// ReadTargetSources returns.
class TargetSourceSink {
 public:
  virtual ~TargetSourceSink() = default;
  // The addresses of all monitored hosts, newest first, as array texts (ForEachAddress).
  virtual void Hosts(std::span<const std::string_view> arrays) = 0;
  // All rules, newest first.
  virtual void Rules(const RuleTexts& rules) = 0;
};
// What the document is read from, over the pool.
class TargetsRepository {
 public:
  explicit TargetsRepository(const dbmanager::PgSlot& db) : db_(db) {}
  // Reads all monitored hosts and hands them over, then all rules with their targets. A failed
  // host read hands over nothing; a failed rule read returns the error after the hosts.
  vorn::Error ReadTargetSources(TargetSourceSink& sink) const;

 private:
  const dbmanager::PgSlot& db_;
};

}  // namespace vorn::promside
