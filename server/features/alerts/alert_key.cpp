/*
 * Builds and compares the keys that tell whether two entries are the same occurrence. Keys can be
 * made as text or compared part by part through views, and both ways must give the same equality.
 * SortedByKey relies on the comparison to order positions and drop duplicates without copying an
 * entry.
 */
#include "server/features/alerts/alert_key.hpp"

#include <algorithm>

#include "server/utils/url.hpp"

namespace vorn::alerts {
namespace {

std::string keyOf(std::string_view name, std::string_view group, std::string_view ip) {
  std::string key;
  // The 4 is the length of the two "--" separators.
  key.reserve(name.size() + group.size() + ip.size() + 4);
  key.append(name).append("--").append(group).append("--").append(ip);
  return key;
}

}  // namespace

std::string HostOfInstance(const std::string& instance) { return std::string(utils::url::HostOf(instance)); }

std::string getAlertKey(const AlertResponse& a) {
  return keyOf(a.labels.alertname, a.labels.group, utils::url::HostOf(a.labels.instance));
}
std::string getAlertKey(const CarriedAlert& a) { return keyOf(a.alertname, a.group, a.ip); }

// Walks both keys as five pieces in step, comparing the longest stretch both current pieces still
// hold. Piece borders do not count: name "a--b" with group "c" equals name "a" with group "b--c",
// as the joined texts do.
int CompareKeys(const KeyParts& a, const KeyParts& b) {
  const std::string_view as[5] = {a.name, "--", a.group, "--", a.ip};
  const std::string_view bs[5] = {b.name, "--", b.group, "--", b.ip};
  size_t i = 0, j = 0, oi = 0, oj = 0;
  for (;;) {
    while (i < 5 && oi == as[i].size()) ++i, oi = 0;
    while (j < 5 && oj == bs[j].size()) ++j, oj = 0;
    // Empty pieces were skipped above, so a side at 5 has no text left: both ended gives 0, only
    // the first ended gives -1, the shorter key first.
    if (i == 5 || j == 5) return (i == 5 ? 0 : 1) - (j == 5 ? 0 : 1);
    const size_t n = std::min(as[i].size() - oi, bs[j].size() - oj);
    if (int c = std::char_traits<char>::compare(as[i].data() + oi, bs[j].data() + oj, n)) return c;
    oi += n;
    oj += n;
  }
}

KeyParts KeyPartsOf(const AlertResponse& a) {
  return {a.labels.alertname, a.labels.group, utils::url::HostOf(a.labels.instance)};
}
KeyParts KeyPartsOf(const CarriedAlert& a) { return {a.alertname, a.group, a.ip}; }

template <class T>
std::vector<uint32_t> SortedByKey(const std::vector<T>& list, std::vector<uint32_t> at) {
  // The sort must be stable: equal keys keep their order in `at`, which makes the last of a run
  // the later entry.
  std::stable_sort(at.begin(), at.end(),
                   [&](uint32_t x, uint32_t y) { return CompareKeys(KeyPartsOf(list[x]), KeyPartsOf(list[y])) < 0; });
  size_t kept = 0;
  for (size_t r = 0; r < at.size(); ++r) {
    // Keeps only the last of each run. If entries 0 and 2 share key "a" and 1 has "b", the sorted
    // 0, 2, 1 becomes 2, 1.
    if (r + 1 < at.size() && CompareKeys(KeyPartsOf(list[at[r]]), KeyPartsOf(list[at[r + 1]])) == 0) continue;
    at[kept++] = at[r];
  }
  at.resize(kept);
  at.shrink_to_fit();
  return at;
}

// The template's body is only in this file, so another element type needs its own line here to
// link.
template std::vector<uint32_t> SortedByKey(const std::vector<AlertResponse>&, std::vector<uint32_t>);
template std::vector<uint32_t> SortedByKey(const std::vector<CarriedAlert>&, std::vector<uint32_t>);

}  // namespace vorn::alerts
