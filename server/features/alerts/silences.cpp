#include "server/features/alerts/silences.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "server/features/prometheus/targets.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/model/foreign.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::service {
namespace {

// Work waiting beyond this is refused (and told once per overflow), so that an Alertmanager
// away for long cannot grow the queue without end.
constexpr size_t kMaxTasks = 10000;
constexpr std::chrono::milliseconds kCallTimeout{5000};
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// A created-by for a confirmation whose caller's name is not known.
constexpr const char* kUnknownUser = "vorn-plugin-monitor";

Result<http::ClientResponse> call(const std::string& authority, const std::string& method, const std::string& path,
                                  std::string body = {}) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = utils::url::Url{"http", authority, path, {}}.String();
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = std::move(body);
  req.Timeout = kCallTimeout;
  req.ConnectTimeout = kConnectTimeout;
  return http::Do(req);
}

Result<model::AlertmanagerSilenceAnswer> readAnswer(const http::ClientResponse& res) {
  boost::json::value v;
  try {
    v = boost::json::parse(res.Body);
  } catch (const std::exception& e) {
    return vorn::Error(std::string("Alertmanager's answer is no JSON: ") + e.what());
  }
  model::AlertmanagerSilenceAnswer answer;
  if (auto err = model::FromJSON(v, answer)) return vorn::Error("Alertmanager's answer: " + err.text());
  return answer;
}

vorn::Error statusError(const http::ClientResponse& res) {
  std::string body = res.Body.substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return vorn::Error("Alertmanager answered " + std::to_string(res.Status) + ": " + body);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Silencer::Silencer(Options options) : options_(std::move(options)) { thread_ = std::thread([this] { run(); }); }

Silencer::~Silencer() { Stop(); }

void Silencer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Silencer::add(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (due_.size() >= kMaxTasks) {
      if (!overflowTold_) {
        logger::Error("alert occurrence %lld: Alertmanager work is %zu calls behind; new work is left out until it "
                      "catches up", static_cast<long long>(task.occurrence), due_.size());
      }
      overflowTold_ = true;
      return;
    }
    overflowTold_ = false;
    if (task.tries == 0) task.first = Clock::now();
    due_.emplace(Clock::now(), std::move(task));
  }
  cv_.notify_one();
}

void Silencer::Confirmed(const std::vector<int64_t>& ids, const std::string& user) {
  const auto now = std::chrono::system_clock::now();
  for (int64_t id : ids) {
    Task t(Task::Kind::Create);
    t.occurrence = id;
    t.user = user.empty() ? kUnknownUser : user;
    t.confirmed = now;
    add(std::move(t));
  }
}

void Silencer::Completed(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Task t(Task::Kind::FindCompleted);
  t.ids = ids;
  t.occurrence = ids.front();
  add(std::move(t));
}

void Silencer::Ended(std::vector<dao::OccurrenceKey> keys) {
  if (keys.empty()) return;
  Task t(Task::Kind::FindEnded);
  t.keys = std::move(keys);
  add(std::move(t));
}

void Silencer::expireLater(int64_t occurrence, const std::string& silence) {
  Task t(Task::Kind::Expire);
  t.occurrence = occurrence;
  t.silence = silence;
  add(std::move(t));
}

void Silencer::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock, [this] { return stop_ || !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->first;
    if (Clock::now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    Task task = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    auto err = step(task);
    lock.lock();
    if (!err) continue;
    ++task.tries;
    const auto again = Clock::now() + silence::WaitAfter(task.tries);
    if (stop_) break;
    if (again - task.first >= options_.RetryWindow) {
      lock.unlock();
      giveUp(task, err);
      lock.lock();
      continue;
    }
    due_.emplace(again, std::move(task));
  }
}

void Silencer::giveUp(const Task& task, const vorn::Error& err) {
  switch (task.kind) {
    case Task::Kind::Create:
      logger::Error("alert occurrence %lld: no silence in Alertmanager for its confirmation: %s",
                    static_cast<long long>(task.occurrence), err.text().c_str());
      if (!task.claim.empty() && task.silence.empty()) (void)dao::ReleaseSilence(task.occurrence, task.claim);
      break;
    case Task::Kind::Expire:
      logger::Error("alert occurrence %lld: its silence %s could not be expired in Alertmanager: %s",
                    static_cast<long long>(task.occurrence), task.silence.c_str(), err.text().c_str());
      break;
    case Task::Kind::FindCompleted:
      logger::Error("alert occurrence %lld: the silences of completed occurrences could not be read: %s",
                    static_cast<long long>(task.occurrence), err.text().c_str());
      break;
    case Task::Kind::FindEnded:
      logger::Error("the silences of %zu ended alert occurrences could not be read: %s", task.keys.size(),
                    err.text().c_str());
      break;
  }
}

vorn::Error Silencer::step(Task& task) {
  switch (task.kind) {
    case Task::Kind::Create:
      return create(task);
    case Task::Kind::Expire:
      return expire(task);
    case Task::Kind::FindCompleted:
    case Task::Kind::FindEnded: {
      auto found = task.kind == Task::Kind::FindEnded ? dao::SilencesOfEnded(task.keys)
                                                      : dao::SilencesOfOccurrences(task.ids);
      if (!found) return found.error();
      for (const auto& [occurrence, silence] : *found) expireLater(occurrence, silence);
      return {};
    }
  }
  return {};
}

vorn::Error Silencer::create(Task& task) {
  if (task.claim.empty()) {
    const auto now = unixNow();
    const auto stale = now - std::chrono::duration_cast<std::chrono::seconds>(silence::kStaleClaim).count();
    std::string claim = silence::ClaimText(now);
    auto target = dao::ClaimSilence(task.occurrence, claim, stale);
    if (!target) return target.error();
    // Over already, silenced already, or being silenced by another instance.
    if (!*target) return {};
    task.claim = std::move(claim);
    auto& s = task.body;
    for (auto& m : silence::MatchersOf((*target)->AlertName, (*target)->IP, (*target)->GroupId, kExporterPort)) {
      s.matchers.push_back({std::move(m.Name), std::move(m.Value)});
    }
    s.createdBy = task.user;
    s.comment = silence::CommentFor(task.occurrence);
  }
  if (task.silence.empty()) {
    const auto end = silence::EndOf(task.confirmed, options_.Max);
    if (std::chrono::system_clock::now() >= end) {
      (void)dao::ReleaseSilence(task.occurrence, task.claim);
      return {};
    }
    // The times are set at each try: a silence starts when it is made.
    task.body.startsAt = utils::RFC3339NanoLocal(std::chrono::system_clock::now());
    task.body.endsAt = utils::RFC3339NanoLocal(end);
    auto res = call(options_.Authority, "POST", "/api/v2/silences", utils::MarshalJSON(model::ToJSON(task.body)));
    if (!res) return res.error();
    if (res->Status != 200) return statusError(*res);
    auto answer = readAnswer(*res);
    if (!answer) return answer.error();
    if (answer->silenceID.empty()) return vorn::Error("Alertmanager's answer names no silence");
    task.silence = answer->silenceID;
    logger::Info("alert occurrence %lld: silenced in Alertmanager as %s", static_cast<long long>(task.occurrence),
                 task.silence.c_str());
  }
  auto stored = dao::StoreSilence(task.occurrence, task.claim, task.silence);
  if (!stored) return stored.error();
  // The claim was taken over (this instance took too long) or the occurrence is over already:
  // the silence is not wanted.
  if (!*stored || **stored) expireLater(task.occurrence, task.silence);
  return {};
}

vorn::Error Silencer::expire(const Task& task) {
  const std::string path = "/api/v2/silence/" + utils::url::PathEscape(task.silence);
  auto res = call(options_.Authority, "DELETE", path);
  if (!res) return res.error();
  if (res->Status == 200) {
    logger::Info("alert occurrence %lld: its silence %s expired", static_cast<long long>(task.occurrence),
                 task.silence.c_str());
    return {};
  }
  // Expired already (by another instance, or by hand) or gone: nothing left to do.
  auto now = call(options_.Authority, "GET", path);
  if (!now) return now.error();
  if (now->Status == 404) return {};
  if (now->Status == 200) {
    auto answer = readAnswer(*now);
    if (answer && answer->status.state == "expired") return {};
  }
  return statusError(*res);
}

}  // namespace vorn::service
