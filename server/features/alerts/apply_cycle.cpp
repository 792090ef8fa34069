#include "server/features/alerts/apply_cycle.hpp"

#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"

namespace vorn::alerts {
namespace {

struct Applier {
  OccurrenceStore& store;
  const std::string& now;
  metrics::Metrics* metrics;
  std::vector<OccurrenceKey>* ended;
  std::vector<CarriedAlert> next;

  // Inserts the occurrence (ended when endTime is set). False when it has to be tried again: a
  // failure other than a duplicate, which means the row is there already.
  bool insert(const AlertResponse& a, const std::string& start, const std::string& endTime) {
    model::Alert row = OccurrenceRow(a, start, endTime);
    auto err = store.Insert(row);
    if (!err) {
      if (metrics) {
        metrics->AlertsStored(1);
        if (!endTime.empty()) metrics->AlertsEnded(1);
      }
      return true;
    }
    logger::Error("保存失败：%s", err.text().c_str());
    return err.kind() == ErrorKind::Duplicate;
  }

  void end(CarriedAlert& p) {
    OccurrenceKey key{p.alertname, p.group, p.ip};
    if (auto err = store.End(key, now)) {
      logger::Error("Error update alert end time for alertname=%s,group=%s,ip=%s :%s", p.alertname.c_str(),
                    p.group.c_str(), p.ip.c_str(), err.text().c_str());
      next.push_back(std::move(p));  // kept, so that the next cycle closes it
      return;
    }
    if (metrics) metrics->AlertsEnded(1);
    if (ended) ended->push_back(std::move(key));
  }

  // After the first failure the rest wait for the next cycle without being tried, so that a
  // database that is away costs one attempt per cycle, not one per waiting occurrence.
  void storeEnded(std::vector<EndedUnsaved>& list) {
    std::vector<CarriedAlert> still;
    bool failed = false;
    for (auto& e : list) {
      if (!failed) {
        if (insert(e.alert.unsaved->alert, e.start, e.alert.unsaved->endedAt)) continue;
        failed = true;
      }
      still.push_back(std::move(e.alert));
    }
    std::vector<EndedUnsaved>().swap(list);
    if (still.size() > kMaxUnsavedEnded) {
      auto drop = still.size() - kMaxUnsavedEnded;
      logger::Error("保存失败：%zu ended alerts waited too long for the database and are given up", drop);
      still.erase(still.begin(), still.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    for (auto& c : still) next.push_back(std::move(c));
  }

  void insertNew(NewOccurrence& n) {
    auto& a = n.alert;
    if (!n.start) {
      // This entry only; it stays out of the next previous state and is tried again.
      logger::Error("保存失败：%s", n.start.error().text().c_str());
      return;
    }
    if (insert(a, *n.start, "")) {
      next.push_back(CarriedAlert{std::move(a.labels.alertname), std::move(a.labels.group),
                                  HostOfInstance(a.labels.instance), nullptr});
      a = AlertResponse{};
      return;
    }
    CarriedAlert c{a.labels.alertname, a.labels.group, HostOfInstance(a.labels.instance), nullptr};
    c.unsaved = std::make_unique<CarriedAlert::Unsaved>(CarriedAlert::Unsaved{std::move(a), ""});
    next.push_back(std::move(c));
  }
};

}  // namespace

std::vector<CarriedAlert> ApplyPlan(CyclePlan plan, OccurrenceStore& store, const std::string& now,
                                    metrics::Metrics* metrics, std::vector<OccurrenceKey>* ended) {
  Applier a{store, now, metrics, ended, {}};
  a.next.reserve(plan.carried.size() + plan.toEnd.size() + plan.toStoreEnded.size() + plan.toInsert.size());
  for (auto& c : plan.carried) a.next.push_back(std::move(c));
  std::vector<CarriedAlert>().swap(plan.carried);
  for (auto& p : plan.toEnd) a.end(p);
  std::vector<CarriedAlert>().swap(plan.toEnd);
  a.storeEnded(plan.toStoreEnded);
  for (auto& n : plan.toInsert) a.insertNew(n);
  a.next.shrink_to_fit();
  return std::move(a.next);
}

std::vector<CarriedAlert> processAlerts(PreviousState previous, std::vector<AlertResponse> current,
                                        OccurrenceStore& store, const std::string& now, metrics::Metrics* metrics,
                                        std::vector<OccurrenceKey>* ended) {
  return ApplyPlan(Reconcile(std::move(previous), std::move(current), now), store, now, metrics, ended);
}

}  // namespace vorn::alerts
