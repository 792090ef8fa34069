// Choosing one instance of a service by weight, and the choice among a kept instance list: the
// instances of the last refresh, less those that failed a call since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vorn::nacosregistry {

// The sum of the weights of a list.
template <class List, class WeightOf>
double TotalWeight(const List& list, WeightOf weightOf) {
  double total = 0;
  for (const auto& in : list) total += weightOf(in);
  return total;
}

// The index of the entry that a draw in [0, total weight) falls on, the entries taken in
// order, each covering a span as wide as its weight; the last entry when rounding leaves the
// draw past the end. The list must not be empty.
template <class List, class WeightOf>
size_t PickByWeight(const List& list, WeightOf weightOf, double draw) {
  for (size_t i = 0; i < list.size(); ++i) {
    const double w = weightOf(list[i]);
    if (draw < w) return i;
    draw -= w;
  }
  return list.size() - 1;
}

// A uniform draw in [0, total), from a generator of the calling thread.
inline double RandomBelow(double total) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, total)(rng);
}

struct KeptInstance {
  std::string Addr;  // "ip:port"
  double Weight = 0;
};

// The instance a call goes to, and the list it was chosen from.
struct ChosenInstance {
  std::string Addr;
  uint64_t Generation = 0;
};

// The usable instances of one refresh. An instance that failed a call is left out of the
// choice until the next refresh, unless it is the last one left: that one is kept, so that the
// calls go on reaching it (and failing as they would) rather than finding no instance at all.
class InstanceChoice {
 public:
  // A new list (the failures noted so far are forgotten); it starts a new generation.
  void Replace(std::vector<KeptInstance> list) {
    list_ = std::move(list);
    failed_.assign(list_.size(), false);
    ++generation_;
  }

  bool Empty() const { return list_.empty(); }
  uint64_t Generation() const { return generation_; }

  // One instance chosen by weight among those not left out; drawBelow(total) gives a draw in
  // [0, total). None when the list is empty.
  template <class DrawBelow>
  std::optional<ChosenInstance> Pick(DrawBelow drawBelow) const {
    std::vector<const KeptInstance*> live;
    for (size_t i = 0; i < list_.size(); ++i)
      if (!failed_[i]) live.push_back(&list_[i]);
    if (live.empty()) return std::nullopt;
    auto weightOf = [](const KeptInstance* in) { return in->Weight; };
    const size_t i = PickByWeight(live, weightOf, drawBelow(TotalWeight(live, weightOf)));
    return ChosenInstance{live[i]->Addr, generation_};
  }

  // Leaves the failed instance out until the next refresh. Does nothing when it was chosen
  // from an earlier list, or when no other instance would be left; tells whether it was left out.
  bool MarkFailed(const ChosenInstance& chosen) {
    if (chosen.Generation != generation_) return false;
    bool other = false;
    for (size_t i = 0; i < list_.size(); ++i)
      if (!failed_[i] && list_[i].Addr != chosen.Addr) other = true;
    if (!other) return false;
    bool marked = false;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (list_[i].Addr != chosen.Addr || failed_[i]) continue;
      failed_[i] = true;
      marked = true;
    }
    return marked;
  }

 private:
  std::vector<KeptInstance> list_;
  std::vector<bool> failed_;
  uint64_t generation_ = 0;
};

}  // namespace vorn::nacosregistry
