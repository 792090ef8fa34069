#include "server/features/alerts/alertpull.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "server/config/config.hpp"
#include "server/features/alerts/alert_repository.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/metrics/metrics.hpp"
#include "server/model/foreign.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::service {
namespace {

constexpr auto kDefaultPeriod = std::chrono::seconds(30);

std::string keyOf(std::string_view name, std::string_view group, std::string_view ip) {
  std::string key;
  key.reserve(name.size() + group.size() + ip.size() + 4);
  key.append(name).append("--").append(group).append("--").append(ip);
  return key;
}

std::string_view hostOf(const std::string& instance) { return utils::url::HostOf(instance); }

// The parts of an occurrence's key, compared as the text name--group--ip (the order of the
// ordered maps the cycle used to keep) without building that text.
struct KeyParts {
  std::string_view name, group, ip;
};

int compareKeys(const KeyParts& a, const KeyParts& b) {
  const std::string_view as[5] = {a.name, "--", a.group, "--", a.ip};
  const std::string_view bs[5] = {b.name, "--", b.group, "--", b.ip};
  size_t i = 0, j = 0, oi = 0, oj = 0;
  for (;;) {
    while (i < 5 && oi == as[i].size()) ++i, oi = 0;
    while (j < 5 && oj == bs[j].size()) ++j, oj = 0;
    if (i == 5 || j == 5) return (i == 5 ? 0 : 1) - (j == 5 ? 0 : 1);
    const size_t n = std::min(as[i].size() - oi, bs[j].size() - oj);
    if (int c = std::char_traits<char>::compare(as[i].data() + oi, bs[j].data() + oj, n)) return c;
    oi += n;
    oj += n;
  }
}

KeyParts keyParts(const AlertResponse& a) { return {a.labels.alertname, a.labels.group, hostOf(a.labels.instance)}; }
KeyParts keyParts(const CarriedAlert& a) { return {a.alertname, a.group, a.ip}; }

// Frees a list's memory now.
template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

// The positions of list sorted by key, one per key: of entries with the same key the later one
// counts, as when they were put in a map one after the other.
template <class T>
std::vector<uint32_t> sortedByKey(const std::vector<T>& list, std::vector<uint32_t> at) {
  std::stable_sort(at.begin(), at.end(),
                   [&](uint32_t x, uint32_t y) { return compareKeys(keyParts(list[x]), keyParts(list[y])) < 0; });
  size_t kept = 0;
  for (size_t r = 0; r < at.size(); ++r) {
    if (r + 1 < at.size() && compareKeys(keyParts(list[at[r]]), keyParts(list[at[r + 1]])) == 0) continue;
    at[kept++] = at[r];
  }
  at.resize(kept);
  at.shrink_to_fit();
  return at;
}


}  // namespace

std::string HostOfInstance(const std::string& instance) { return std::string(hostOf(instance)); }

std::string getAlertKey(const AlertResponse& a) { return keyOf(a.labels.alertname, a.labels.group, hostOf(a.labels.instance)); }
std::string getAlertKey(const CarriedAlert& a) { return keyOf(a.alertname, a.group, a.ip); }

Result<std::string> utcTimeToAsia(const std::string& t) {
  // YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)
  auto bad = [&] { return vorn::Error("parsing time \"" + t + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"); };
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  if (!digits(0, 4, Y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, M) || t[7] != '-' || !digits(8, 2, D) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, m) || t[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 9) return bad();
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 59) return bad();
  int64_t unix = utils::DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                 m * 60 + s - offset;
  auto zone = utils::ZoneOffset("Asia/Shanghai", unix);
  if (!zone) {
    logger::Stdout("加载时区出错: " + zone.error().text() + "\n");
    return zone.error();
  }
  return utils::FormatDateTime(unix, *zone);
}

Result<std::vector<AlertResponse>> parseAlertsResponse(const std::string& body) {
  // Straight from the text into the firing entries: no JSON tree, no other entries kept.
  model::PromAlertsAnswer answer;
  if (auto err = model::ReadPromAlertsAnswer(body, answer, "firing")) {
    return vorn::Error("decoding the alerts answer: " + err.text());
  }
  if (answer.status != "success") {
    return vorn::Error("prometheus answered status \"" + answer.status + "\": " + answer.error);
  }
  return std::move(answer.data.alerts);
}

Result<std::vector<AlertResponse>> pullAlert() {
  auto local = config::LocalConf();
  http::ClientRequest req;
  const auto server = local ? utils::url::JoinHostPort(local->MonitorServer.IP, local->MonitorServer.Port) : ":";
  req.URL = utils::url::Url{"http", server, "/api/v1/alerts", {}}.String();
  // Well inside the pull period, so that a stalled answer never holds the loop.
  req.Timeout = std::chrono::milliseconds(10000);
  req.ConnectTimeout = std::chrono::milliseconds(5000);
  auto res = http::Do(req);
  if (!res) return res.error();
  return parseAlertsResponse(res->Body);
}

namespace {

// At most this many ended occurrences wait for the database; beyond it the oldest are given up,
// so that a long outage does not grow the loop's memory without end.
constexpr size_t kMaxUnsavedEnded = 10000;

// Inserts the occurrence (ended when endTime is set). False when it has to be tried again: a
// failure other than a duplicate, which means the row is there already.
bool store(const AlertResponse& a, const std::string& start, const std::string& endTime, metrics::Metrics* metrics) {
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
  auto err = dao::SaveAlertList(row);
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

}  // namespace

std::vector<CarriedAlert> processAlerts(PreviousState previous, std::vector<AlertResponse> current,
                                        metrics::Metrics* metrics, std::vector<dao::OccurrenceKey>* ended) {
  // The previous entries (stored open rows become entries without a record) and the positions
  // of those still open by key; occurrences that ended before they could be stored, oldest
  // first, go aside.
  std::vector<CarriedAlert> prev;
  if (auto rows = std::get_if<std::vector<model::Alert>>(&previous)) {
    prev.reserve(rows->size());
    for (auto& r : *rows) prev.push_back(CarriedAlert{std::move(r.AlertName), std::move(r.GroupId), std::move(r.IP), nullptr});
  } else {
    prev = std::move(std::get<std::vector<CarriedAlert>>(previous));
  }
  previous = std::vector<model::Alert>{};
  std::vector<CarriedAlert> endedUnsaved;
  std::vector<uint32_t> open;
  open.reserve(prev.size());
  for (size_t i = 0; i < prev.size(); ++i) {
    if (prev[i].unsaved && !prev[i].unsaved->endedAt.empty()) {
      endedUnsaved.push_back(std::move(prev[i]));
    } else {
      open.push_back(static_cast<uint32_t>(i));
    }
  }
  open = sortedByKey(prev, std::move(open));
  std::vector<uint32_t> cur(current.size());
  for (size_t i = 0; i < cur.size(); ++i) cur[i] = static_cast<uint32_t>(i);
  cur = sortedByKey(current, std::move(cur));
  std::vector<bool> taken(cur.size());  // still firing and already recorded: carried as it is

  std::vector<CarriedAlert> next;
  next.reserve(open.size() + endedUnsaved.size() + cur.size());
  // Carries a current entry by its key parts; the rest of the entry is released.
  auto carry = [&](AlertResponse& a) {
    CarriedAlert c{std::move(a.labels.alertname), std::move(a.labels.group), HostOfInstance(a.labels.instance), nullptr};
    a = AlertResponse{};
    return c;
  };

  const std::string now = utils::LocalNowText();
  // Both lists in key order, side by side.
  size_t j = 0;
  for (uint32_t i : open) {
    auto& p = prev[i];
    const KeyParts key = keyParts(p);
    while (j < cur.size() && compareKeys(keyParts(current[cur[j]]), key) < 0) ++j;
    const bool unsaved = p.unsaved != nullptr;
    if (j < cur.size() && compareKeys(keyParts(current[cur[j]]), key) == 0) {
      if (unsaved) continue;  // still firing, not stored yet: left for the inserts below
      next.push_back(carry(current[cur[j]]));  // still firing, already recorded
      taken[j++] = true;
      continue;
    }
    if (unsaved) {
      // It stopped before it could be stored: stored below as an ended occurrence.
      p.unsaved->endedAt = now;
      endedUnsaved.push_back(std::move(p));
      continue;
    }
    model::Alert end;
    end.AlertEndTime = now;
    auto err = dao::UpdateAlert(p.alertname, p.group, p.ip, end);
    if (!err && metrics) metrics->AlertsEnded(1);
    if (!err && ended) ended->push_back({p.alertname, p.group, p.ip});
    if (err) {
      logger::Error("Error update alert end time for alertname=%s,group=%s,ip=%s :%s", p.alertname.c_str(),
                    p.group.c_str(), p.ip.c_str(), err.text().c_str());
      next.push_back(std::move(p));  // kept, so that the next cycle closes it
    }
  }
  release(prev);
  release(open);

  // After the first failure the rest wait for the next cycle without being tried, so that a
  // database that is away costs one attempt per cycle, not one per waiting occurrence.
  std::vector<CarriedAlert> stillUnsaved;
  bool failed = false;
  for (auto& c : endedUnsaved) {
    auto start = utcTimeToAsia(c.unsaved->alert.activeAt);  // converted once already, when it was first tried
    if (!start) continue;
    if (!failed) {
      if (store(c.unsaved->alert, *start, c.unsaved->endedAt, metrics)) continue;
      failed = true;
    }
    stillUnsaved.push_back(std::move(c));
  }
  release(endedUnsaved);
  if (stillUnsaved.size() > kMaxUnsavedEnded) {
    auto drop = stillUnsaved.size() - kMaxUnsavedEnded;
    logger::Error("保存失败：%zu ended alerts waited too long for the database and are given up", drop);
    stillUnsaved.erase(stillUnsaved.begin(), stillUnsaved.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (auto& c : stillUnsaved) next.push_back(std::move(c));
  release(stillUnsaved);

  for (size_t k = 0; k < cur.size(); ++k) {
    if (taken[k]) continue;
    auto& a = current[cur[k]];
    auto start = utcTimeToAsia(a.activeAt);
    if (!start) {
      // This entry only; it stays out of the next previous state and is tried again.
      logger::Error("保存失败：%s", start.error().text().c_str());
      continue;
    }
    if (store(a, *start, "", metrics)) {
      next.push_back(carry(a));
    } else {
      CarriedAlert c{a.labels.alertname, a.labels.group, HostOfInstance(a.labels.instance), nullptr};
      c.unsaved = std::make_unique<CarriedAlert::Unsaved>(CarriedAlert::Unsaved{std::move(a), ""});
      next.push_back(std::move(c));
    }
  }
  next.shrink_to_fit();
  return next;
}

AlertPullLoop::AlertPullLoop(std::chrono::nanoseconds period, std::function<bool()> restarted,
                             std::shared_ptr<metrics::Metrics> metrics, EndedHook ended,
                             std::function<void()> cycled)
    : period_(period.count() > 0 ? period : kDefaultPeriod),
      restarted_(std::move(restarted)),
      metrics_(std::move(metrics)),
      ended_(std::move(ended)),
      cycled_(std::move(cycled)) {}

std::vector<CarriedAlert> AlertPullLoop::applyCycle(PreviousState previous, std::vector<AlertResponse> current) {
  std::vector<dao::OccurrenceKey> ended;
  auto next = processAlerts(std::move(previous), std::move(current), metrics_.get(), ended_ ? &ended : nullptr);
  if (ended_ && !ended.empty()) ended_(std::move(ended));
  if (auto err = dao::SumAlertCounts()) logger::Error("汇总告警计数失败：%s", err.text().c_str());
  return next;
}

void AlertPullLoop::countCycle(std::chrono::steady_clock::time_point start, const std::vector<CarriedAlert>* next) {
  if (cycled_) cycled_();
  if (!metrics_) return;
  const auto took = std::chrono::steady_clock::now() - start;
  if (!next) return metrics_->AlertPullCycle("pull_failed", took);
  int64_t unsaved = 0;
  for (const auto& a : *next) unsaved += a.unsaved ? 1 : 0;
  metrics_->AlertsUnsaved(unsaved);
  metrics_->AlertPullCycle(unsaved > 0 ? "store_failed" : "ok", took);
}

AlertPullLoop::~AlertPullLoop() { Stop(); }

vorn::Error AlertPullLoop::PullAlert() {
  {
    std::lock_guard cycle(cycleMu_);
    const auto start = std::chrono::steady_clock::now();
    auto open = dao::QueryAlerting();
    if (!open) return open.error();
    auto got = pullAlert();
    if (!got) {
      countCycle(start, nullptr);
      return got.error();
    }
    previous_ = applyCycle(PreviousState(std::move(*open)), std::move(*got));
    countCycle(start, &previous_);
  }
  std::lock_guard lock(mu_);
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
  return {};
}

vorn::Error AlertPullLoop::RunOnce() {
  std::lock_guard cycle(cycleMu_);
  const auto start = std::chrono::steady_clock::now();
  auto got = pullAlert();
  if (!got) {
    countCycle(start, nullptr);
    logger::Error("Error pull alerts from zelta-monitor: %s", got.error().text().c_str());
    return got.error();
  }
  // The previous state is taken by the cycle (previous_ is only read under cycleMu_).
  previous_ = applyCycle(PreviousState(std::move(previous_)), std::move(*got));
  countCycle(start, &previous_);
  return {};
}

void AlertPullLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// A tick every period; ticks that fall while a cycle runs are dropped, and a tick right after
// a Prometheus restart is skipped.
void AlertPullLoop::run() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period_;
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    lock.unlock();
    if (restarted_ && restarted_()) {
      next += period_;
    } else {
      (void)RunOnce();
      next += period_;
      auto now = clock::now();
      while (next <= now) next += period_;  // dropped ticks
    }
    lock.lock();
  }
}

}  // namespace vorn::service
