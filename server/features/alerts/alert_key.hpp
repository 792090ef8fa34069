// The key an occurrence is known by from one pull to the next (alert name, group, host) and
// the order the pull compares keys in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/foreign.hpp"

namespace vorn::alerts {

// One firing entry of Prometheus's answer.
using AlertResponse = model::PromAlert;

// One occurrence carried from a cycle to the next: its key parts and, while it is not stored
// yet, the whole entry.
struct CarriedAlert {
  std::string alertname, group, ip;  // ip: the host of the instance
  struct Unsaved {
    AlertResponse alert;
    // Its end time, once it stopped firing before it could be stored.
    std::string endedAt;
  };
  // Set while it is not stored yet: its insert failed for another reason than a duplicate.
  std::unique_ptr<Unsaved> unsaved;
};

// The stored occurrences of one key; the newest is the one a pull closes.
struct OccurrenceKey {
  std::string AlertName, GroupId, IP;
};

// The host address of a scrape instance ("10.0.0.7:9100", "[fd00::7]:9100"), as url::HostOf
// finds it.
std::string HostOfInstance(const std::string& instance);
// name--group--host, the key an occurrence is known by from cycle to cycle.
std::string getAlertKey(const AlertResponse& a);
std::string getAlertKey(const CarriedAlert& a);

// The parts of an occurrence's key, compared as the text name--group--ip without building
// that text.
struct KeyParts {
  std::string_view name, group, ip;
};
int CompareKeys(const KeyParts& a, const KeyParts& b);
KeyParts KeyPartsOf(const AlertResponse& a);
KeyParts KeyPartsOf(const CarriedAlert& a);

// The positions `at` of list sorted by key, one per key: of entries with the same key the
// later one counts, as when they were put in a map one after the other.
template <class T>
std::vector<uint32_t> SortedByKey(const std::vector<T>& list, std::vector<uint32_t> at);

}  // namespace vorn::alerts
