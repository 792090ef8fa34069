#include "server/features/alerts/reconcile.hpp"

#include "server/features/alerts/alert_time.hpp"

namespace vorn::alerts {
namespace {

template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

std::vector<uint32_t> positions(size_t n) {
  std::vector<uint32_t> at(n);
  for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint32_t>(i);
  return at;
}

// The previous entries; stored open rows become entries without a record.
std::vector<CarriedAlert> previousEntries(PreviousState& previous) {
  std::vector<CarriedAlert> prev;
  if (auto rows = std::get_if<std::vector<model::Alert>>(&previous)) {
    prev.reserve(rows->size());
    for (auto& r : *rows) prev.push_back(CarriedAlert{std::move(r.AlertName), std::move(r.GroupId), std::move(r.IP), nullptr});
  } else {
    prev = std::move(std::get<std::vector<CarriedAlert>>(previous));
  }
  previous = std::vector<model::Alert>{};
  return prev;
}

// Carries a current entry by its key parts; the rest of the entry is released.
CarriedAlert carry(AlertResponse& a) {
  CarriedAlert c{std::move(a.labels.alertname), std::move(a.labels.group), HostOfInstance(a.labels.instance), nullptr};
  a = AlertResponse{};
  return c;
}

// An unsaved occurrence that stopped: stored as ended, when its start can still be read (it was
// read once already, when it was first tried).
void storeEnded(CyclePlan& plan, CarriedAlert c) {
  auto start = utcTimeToAsia(c.unsaved->alert.activeAt);
  if (start) plan.toStoreEnded.push_back({std::move(c), std::move(*start)});
}

}  // namespace

CyclePlan Reconcile(PreviousState previous, std::vector<AlertResponse> current, const std::string& now) {
  CyclePlan plan;
  std::vector<CarriedAlert> prev = previousEntries(previous);
  // Occurrences that ended before they could be stored go aside, oldest first; the others are
  // compared by key.
  std::vector<uint32_t> open;
  open.reserve(prev.size());
  for (size_t i = 0; i < prev.size(); ++i) {
    if (prev[i].unsaved && !prev[i].unsaved->endedAt.empty()) {
      storeEnded(plan, std::move(prev[i]));
    } else {
      open.push_back(static_cast<uint32_t>(i));
    }
  }
  open = SortedByKey(prev, std::move(open));
  const std::vector<uint32_t> cur = SortedByKey(current, positions(current.size()));
  std::vector<bool> taken(cur.size());  // still firing and already recorded: carried as it is

  // Both lists in key order, side by side.
  size_t j = 0;
  for (uint32_t i : open) {
    auto& p = prev[i];
    const KeyParts key = KeyPartsOf(p);
    while (j < cur.size() && CompareKeys(KeyPartsOf(current[cur[j]]), key) < 0) ++j;
    const bool unsaved = p.unsaved != nullptr;
    if (j < cur.size() && CompareKeys(KeyPartsOf(current[cur[j]]), key) == 0) {
      if (unsaved) continue;  // still firing, not stored yet: among the inserts
      plan.carried.push_back(carry(current[cur[j]]));
      taken[j++] = true;
    } else if (unsaved) {
      p.unsaved->endedAt = now;  // it stopped before it could be stored
      storeEnded(plan, std::move(p));
    } else {
      plan.toEnd.push_back(std::move(p));
    }
  }
  release(prev);
  release(open);

  for (size_t k = 0; k < cur.size(); ++k) {
    if (taken[k]) continue;
    auto& a = current[cur[k]];
    auto start = utcTimeToAsia(a.activeAt);
    plan.toInsert.push_back({std::move(a), std::move(start)});
  }
  return plan;
}

model::Alert OccurrenceRow(const AlertResponse& a, const std::string& start, const std::string& endTime) {
  model::Alert row;
  row.AlertName = a.labels.alertname;
  row.GroupId = a.labels.group;
  row.IP = HostOfInstance(a.labels.instance);
  row.UserName = a.labels.userName;
  row.DepartmentName = a.labels.departmentName;
  row.AlertLevel = a.labels.severity;
  row.Summary = a.annotations.summary;
  row.Metric = a.labels.metric;
  row.Description = a.annotations.description;
  row.AlertTime = start;
  row.AlertEndTime = endTime;
  row.HandleState = model::kStateToConfirm;
  return row;
}

}  // namespace vorn::alerts
