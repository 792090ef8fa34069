#include "server/features/alerts/alertpull.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <map>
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
namespace json = boost::json;
namespace {

constexpr auto kDefaultPeriod = std::chrono::seconds(30);

std::string keyOf(const std::string& name, const std::string& group, const std::string& ip) {
  return name + "--" + group + "--" + ip;
}


}  // namespace

std::string HostOfInstance(const std::string& instance) { return instance.substr(0, instance.find(':')); }

std::string getAlertKey(const AlertResponse& a) {
  return keyOf(a.labels.alertname, a.labels.group, HostOfInstance(a.labels.instance));
}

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
  json::value v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    return vorn::Error(std::string("decoding the alerts answer: ") + e.what());
  }
  model::PromAlertsAnswer answer;
  if (auto err = model::FromJSON(v, answer)) return vorn::Error("decoding the alerts answer: " + err.text());
  if (answer.status != "success") {
    return vorn::Error("prometheus answered status \"" + answer.status + "\": " + answer.error);
  }
  std::vector<AlertResponse> out;
  for (auto& a : answer.data.alerts) {
    if (a.state != "firing") continue;
    AlertResponse entry;
    static_cast<model::PromAlert&>(entry) = std::move(a);
    out.push_back(std::move(entry));
  }
  return out;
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

std::vector<AlertResponse> processAlerts(const PreviousState& previous, const std::vector<AlertResponse>& current,
                                         metrics::Metrics* metrics, std::vector<dao::OccurrenceKey>* ended) {
  std::vector<AlertResponse> next;
  // Previous entries by key; a later item replaces an earlier one.
  struct Prev {
    std::string name, group, ip;
    const AlertResponse* response = nullptr;
  };
  std::map<std::string, Prev> prev;
  // Occurrences that ended before they could be stored, oldest first.
  std::vector<AlertResponse> endedUnsaved;
  if (auto rows = std::get_if<std::vector<model::Alert>>(&previous)) {
    for (const auto& r : *rows) prev[keyOf(r.AlertName, r.GroupId, r.IP)] = Prev{r.AlertName, r.GroupId, r.IP, nullptr};
  } else if (auto list = std::get_if<std::vector<AlertResponse>>(&previous)) {
    for (const auto& a : *list) {
      if (a.unsaved && !a.endedAt.empty()) {
        endedUnsaved.push_back(a);
      } else {
        prev[getAlertKey(a)] = Prev{a.labels.alertname, a.labels.group, HostOfInstance(a.labels.instance), &a};
      }
    }
  }
  std::map<std::string, const AlertResponse*> cur;
  for (const auto& a : current) cur[getAlertKey(a)] = &a;

  const std::string now = utils::LocalNowText();
  for (const auto& [key, p] : prev) {
    const bool unsaved = p.response && p.response->unsaved;
    if (auto it = cur.find(key); it != cur.end()) {
      if (unsaved) continue;  // still firing, not stored yet: left for the inserts below
      next.push_back(*it->second);  // still firing, already recorded
      cur.erase(it);
      continue;
    }
    if (unsaved) {
      // It stopped before it could be stored: stored below as an ended occurrence.
      endedUnsaved.push_back(*p.response);
      endedUnsaved.back().endedAt = now;
      continue;
    }
    model::Alert end;
    end.AlertEndTime = now;
    auto err = dao::UpdateAlert(p.name, p.group, p.ip, end);
    if (!err && metrics) metrics->AlertsEnded(1);
    if (!err && ended) ended->push_back({p.name, p.group, p.ip});
    if (err) {
      logger::Error("Error update alert end time for alertname=%s,group=%s,ip=%s :%s", p.name.c_str(), p.group.c_str(),
                    p.ip.c_str(), err.text().c_str());
      // Kept, so that the next cycle closes it.
      if (p.response) {
        next.push_back(*p.response);
      } else {
        AlertResponse stand;
        stand.labels.alertname = p.name;
        stand.labels.group = p.group;
        stand.labels.instance = p.ip;
        next.push_back(std::move(stand));
      }
    }
  }

  // After the first failure the rest wait for the next cycle without being tried, so that a
  // database that is away costs one attempt per cycle, not one per waiting occurrence.
  std::vector<AlertResponse> stillUnsaved;
  bool failed = false;
  for (auto& a : endedUnsaved) {
    auto start = utcTimeToAsia(a.activeAt);  // converted once already, when it was first tried
    if (!start) continue;
    if (!failed) {
      if (store(a, *start, a.endedAt, metrics)) continue;
      failed = true;
    }
    stillUnsaved.push_back(std::move(a));
  }
  if (stillUnsaved.size() > kMaxUnsavedEnded) {
    auto drop = stillUnsaved.size() - kMaxUnsavedEnded;
    logger::Error("保存失败：%zu ended alerts waited too long for the database and are given up", drop);
    stillUnsaved.erase(stillUnsaved.begin(), stillUnsaved.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (auto& a : stillUnsaved) next.push_back(std::move(a));

  for (const auto& [key, a] : cur) {
    auto start = utcTimeToAsia(a->activeAt);
    if (!start) {
      // This entry only; it stays out of the next previous state and is tried again.
      logger::Error("保存失败：%s", start.error().text().c_str());
      continue;
    }
    AlertResponse carried = *a;
    carried.unsaved = !store(*a, *start, "", metrics);
    next.push_back(std::move(carried));
  }
  return next;
}

AlertPullLoop::AlertPullLoop(std::chrono::nanoseconds period, std::function<bool()> restarted,
                             std::shared_ptr<metrics::Metrics> metrics, EndedHook ended)
    : period_(period.count() > 0 ? period : kDefaultPeriod),
      restarted_(std::move(restarted)),
      metrics_(std::move(metrics)),
      ended_(std::move(ended)) {}

std::vector<AlertResponse> AlertPullLoop::applyCycle(const PreviousState& previous, const std::vector<AlertResponse>& current) {
  std::vector<dao::OccurrenceKey> ended;
  auto next = processAlerts(previous, current, metrics_.get(), ended_ ? &ended : nullptr);
  if (ended_ && !ended.empty()) ended_(std::move(ended));
  if (auto err = dao::SumAlertCounts()) logger::Error("汇总告警计数失败：%s", err.text().c_str());
  return next;
}

void AlertPullLoop::countCycle(std::chrono::steady_clock::time_point start, const std::vector<AlertResponse>* next) {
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
    previous_ = applyCycle(PreviousState(*open), *got);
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
  previous_ = applyCycle(PreviousState(previous_), *got);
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
