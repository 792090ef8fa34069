/*
 * Keeps Alertmanager's silences in step with the alerts table from one worker thread. The public
 * methods only queue tasks; run takes a due one, step carries it out without the lock, and settle
 * drops it, gives it up or queues it again. A creation claims the occurrence in the database,
 * looks for a silence made before, posts one if needed and stores its id; look-ups and sweeps find
 * silences to expire and queue an expiry for each. The queues, the sets of known work and the
 * drain counters are shared under mu_, while claims and silence ids live in the database and so
 * outlast the process.
 */
#include "server/features/alerts/silences.hpp"

#include <boost/json/value.hpp>

#include "server/features/alerts/alert_time.hpp"
#include "server/features/prometheus/targets.hpp"
#include "server/global/services.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/model/foreign.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/timeutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::alerts {
namespace {

// Work waiting beyond this is refused (and told once per overflow), so that an Alertmanager
// away for long cannot grow the queue without end.
constexpr size_t kMaxTasks = 10000;
// What one sweep puts in the queues at most, of expiries and of creations each.
constexpr size_t kSweepBatch = 100;
// A created-by for a confirmation whose caller's name is not known.
constexpr const char* kUnknownUser = "vorn-plugin-monitor";

// Sends one request and waits for it. An answer with an error status is still a response here, so
// callers must check Status themselves.
Result<http::ClientResponse> call(const std::string& authority, const CallLimits& limits, const std::string& method,
                                  const std::string& path, std::string body = {}, utils::url::Params query = {}) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = utils::url::Url{"http", authority, path, std::move(query)}.String();
  if (!body.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = std::move(body);
  req.Timeout = limits.Timeout;
  req.ConnectTimeout = limits.Connect;
  return http::Do(req);
}

template <class T>
Result<T> readAnswer(const http::ClientResponse& res) {
  auto answer = model::Unmarshal<T>(res.Body);
  if (!answer) return vorn::Error("Alertmanager's answer: " + answer.error().text());
  return answer;
}

vorn::Error statusError(const http::ClientResponse& res) {
  // The answer ends up in a log line, so it is cut to 200 bytes and loses its trailing line
  // breaks.
  std::string body = res.Body.substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return vorn::Error("Alertmanager answered " + std::to_string(res.Status) + ": " + body);
}

// The silences Alertmanager holds that the filters (matchers) select.
Result<std::vector<silence::Listed>> listSilences(const std::string& authority, const CallLimits& limits,
                                                  utils::url::Params filters) {
  // With no filters this lists the silences without narrowing, which the sweep relies on;
  // madeAlready passes one filter for each matcher.
  auto res = call(authority, limits, "GET", "/api/v2/silences", {}, std::move(filters));
  if (!res) return res.error();
  if (res->Status != 200) return statusError(*res);
  auto read = readAnswer<std::vector<model::AlertmanagerSilenceAnswer>>(*res);
  if (!read) return read.error();
  std::vector<silence::Listed> out;
  out.reserve(read->size());
  for (auto& r : *read) out.push_back({std::move(r.id), std::move(r.status.state), std::move(r.comment)});
  return out;
}

}  // namespace

Silencer::Silencer(Options options, SilenceRepository& claims, const global::Clock& clock)
    : options_(std::move(options)), claims_(claims), clock_(clock) {
  // Started in the body, when the members that run uses are all set up. The repository and the
  // clock are held by reference and must outlive the thread.
  thread_ = std::thread([this] { run(); });
}

int64_t Silencer::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// Destroying a thread that is still joinable would end the process, so the join in Stop has to
// come first. Calling Stop earlier as well is fine, since it joins only a joinable thread.
Silencer::~Silencer() { Stop(); }

void Silencer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run cannot check the flag, miss the change and then go to sleep.
    // Tasks still queued are dropped; a later sweep can find their work again from the database.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Silencer::add(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    // Work queued or under way already is not added twice.
    switch (task.kind) {
      case Task::Kind::Create:
        if (creating_.count(task.occurrence)) return;
        break;
      case Task::Kind::Expire:
        if (expiring_.count(task.silence)) return;
        break;
      case Task::Kind::Sweep:
        if (sweepQueued_) return;
        break;
      default:
        break;
    }
    // Look-ups and sweeps go with the expiries, since they lead to expiries and should not wait
    // behind creations.
    auto& queue = task.kind == Task::Kind::Create ? creations_ : expiries_;
    // The bound holds for each queue by itself: with 10000 creations waiting, the next one is
    // refused while an expiry still gets in.
    if (queue.size() >= kMaxTasks) {
      if (!overflowTold_) {
        logger::Error("alert occurrence %lld: Alertmanager work is %zu calls behind; new work is left out until it "
                      "catches up", static_cast<long long>(task.occurrence), queue.size());
      }
      overflowTold_ = true;
      return;
    }
    overflowTold_ = false;
    // The marks stay until finished removes them, also while the task is out of its queue for a
    // try. Without them a sweep during a slow call would queue the same work again.
    if (task.kind == Task::Kind::Create) creating_.insert(task.occurrence);
    if (task.kind == Task::Kind::Expire) expiring_.insert(task.silence);
    if (task.kind == Task::Kind::Sweep) sweepQueued_ = true;
    // The retry window runs from this moment, so time spent waiting in the queue counts too.
    // Retries do not come through here; settle queues them itself.
    if (task.tries == 0) task.first = Clock::now();
    // A key of now makes the task due at once. The multimap keeps tasks with equal times in the
    // order they came.
    queue.emplace(Clock::now(), std::move(task));
  }
  cv_.notify_one();
}

// Needs mu_ held. Until this runs, add turns away a second creation, expiry or sweep for the same
// work.
void Silencer::finished(const Task& task) {
  switch (task.kind) {
    case Task::Kind::Create:
      creating_.erase(task.occurrence);
      if (task.refused) {
        // Bounded: a long run of refusals forgets the oldest ones' state and asks once more.
        if (refused_.size() >= kMaxTasks) refused_.clear();
        // The sweep alone looks at this set, so a new confirmation by a user still asks
        // Alertmanager again.
        refused_.insert(task.occurrence);
      }
      break;
    case Task::Kind::Expire:
      expiring_.erase(task.silence);
      break;
    case Task::Kind::Sweep:
      sweepQueued_ = false;
      break;
    default:
      break;
  }
}

void Silencer::Sweep() { add(Task(Task::Kind::Sweep)); }

void Silencer::Confirmed(const std::vector<int64_t>& ids, const std::string& user) {
  // Read once, so that all silences of one confirmation end together. The end counts from here,
  // not from the call: confirmed at 10:00 with a longest silence of 2h, a silence made at 10:03
  // still ends at 12:00.
  const auto now = clock_.Now();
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
  // The first id stands for the whole batch in log messages; the look-up itself uses ids.
  t.occurrence = ids.front();
  add(std::move(t));
}

void Silencer::Ended(std::vector<OccurrenceKey> keys) {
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

std::pair<Silencer::Queue*, Silencer::Queue::iterator> Silencer::next() {
  if (draining_) {
    // Every task not tried in this drain yet, whatever its time; expiries first.
    for (Queue* queue : {&expiries_, &creations_}) {
      for (auto it = queue->begin(); it != queue->end(); ++it) {
        // Drain numbers start at 1 and a new task carries 0, so tasks added during the drain are
        // taken too. One that failed carries the current number and is passed over, which lets the
        // drain come to an end.
        if (it->second.drained != drain_) return {queue, it};
      }
    }
    return {nullptr, {}};
  }
  const auto now = Clock::now();
  // The maps are sorted by time, so looking at the first entry is enough. The iterator returned is
  // good only while mu_ stays held.
  if (!expiries_.empty() && expiries_.begin()->first <= now) return {&expiries_, expiries_.begin()};
  if (!creations_.empty() && creations_.begin()->first <= now) return {&creations_, creations_.begin()};
  return {nullptr, {}};
}

void Silencer::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto [queue, at] = next();
    if (!queue && draining_) {
      draining_ = false;
      // There is one worker, so nothing is under way at this point. A drain asked for meanwhile
      // has raised drain_ and made the tasks untried again, so reaching here completes that one
      // too.
      drainedUpTo_ = drain_;
      drained_.notify_all();
      continue;
    }
    if (!queue) {
      if (expiries_.empty() && creations_.empty()) {
        cv_.wait(lock, [this] { return stop_ || draining_ || !expiries_.empty() || !creations_.empty(); });
        continue;
      }
      auto due = Clock::time_point::max();
      if (!expiries_.empty()) due = std::min(due, expiries_.begin()->first);
      if (!creations_.empty()) due = std::min(due, creations_.begin()->first);
      // Sleeps until the earliest task is due. A new task, a drain or a stop wakes it sooner, and
      // the loop then looks at everything afresh.
      cv_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(at->second);
    queue->erase(at);
    // Stamped before the lock is released: if a new drain begins during the step, a failed task
    // counts as untried for it.
    task.drained = drain_;
    // The step makes network and database calls that must not hold up callers, and it may call
    // add, which takes mu_ itself; holding the lock here would deadlock.
    lock.unlock();
    auto err = step(task);
    lock.lock();
    settle(lock, *queue, std::move(task), err);
  }
  // Wakes the callers of Drain, who then return false because of stop_.
  drained_.notify_all();
}

void Silencer::settle(std::unique_lock<std::mutex>& lock, Queue& queue, Task task, const vorn::Error& err) {
  if (!err) return finished(task);
  ++task.tries;
  const auto again = Clock::now() + silence::WaitAfter(task.tries);
  // On a stop the claim is neither released nor retried. It grows stale in the table and can then
  // be taken over.
  if (stop_) return;
  // Looks at when the next try would be, not at the time gone by. With a window of 60 seconds and
  // instant failures, tries fall at 0, 1, 3, 7, 15 and 31 seconds; the next would be at 61, so the
  // sixth failure is the last.
  if (task.refused || again - task.first >= options_.RetryWindow) {
    // Giving up may write to the database, so the lock is let go. The task is marked finished only
    // afterwards, which keeps a new creation for the occurrence out until the claim is released.
    lock.unlock();
    giveUp(task, err);
    lock.lock();
    return finished(task);
  }
  queue.emplace(again, std::move(task));
}

bool Silencer::Drain(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The number tells this caller's drain from earlier ones, so a drain that ended before does not
  // satisfy it. Running out of time does not cancel the drain; the worker carries on with it.
  const uint64_t mine = ++drain_;
  draining_ = true;
  cv_.notify_all();
  return drained_.wait_for(lock, wait, [&] { return stop_ || drainedUpTo_ >= mine; }) && !stop_;
}

void Silencer::giveUp(const Task& task, const vorn::Error& err) {
  switch (task.kind) {
    case Task::Kind::Create:
      logger::Error("alert occurrence %lld: no silence in Alertmanager for its confirmation: %s",
                    static_cast<long long>(task.occurrence), err.text().c_str());
      // Once a silence exists the claim is kept: OverOf matches a claim but not a null column, so
      // the silence can still be expired when the occurrence is over.
      if (!task.claim.empty() && task.silence.empty()) (void)claims_.Release(task.occurrence, task.claim);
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
    case Task::Kind::Sweep:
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
      auto found = task.kind == Task::Kind::FindEnded ? claims_.OfEnded(task.keys) : claims_.OfOccurrences(task.ids);
      if (!found) return found.error();
      // Each silence found becomes a task of its own with its own retries, so one that fails does
      // not hold back the rest.
      for (const auto& [occurrence, silence] : *found) expireLater(occurrence, silence);
      return {};
    }
    case Task::Kind::Sweep:
      return sweep();
  }
  return {};
}

// A sweep is not tried again: the next cycle sweeps anew. What it queues reports its own failures.
vorn::Error Silencer::sweep() {
  // Expiries first: the silences in force in Alertmanager whose occurrence the database says is over.
  if (auto listed = listSilences(options_.Authority, options_.Call, {})) {
    // Two bounds apply: at most 10000 listed silences are sent to the database, and at most 100 of
    // those found over are queued by one sweep.
    auto over = claims_.OverOf(silence::InForce(*listed, kMaxTasks), kSweepBatch);
    if (over) {
      for (const auto& [occurrence, silence] : *over) expireLater(occurrence, silence);
    } else {
      logger::Debug("silence sweep: %s", over.error().text().c_str());
    }
  } else {
    logger::Debug("silence sweep: %s", listed.error().text().c_str());
  }
  // Then the confirmed occurrences still firing without a silence, or with a claim left behind
  // by an instance that stopped; those whose longest silence would be over already are left.
  const auto now = clock_.Now();
  // EndOf applies the default, so an unset Max of 0 gives 24h here. Taking Max itself would put
  // the cut-off at now and leave out almost every confirmation.
  const auto longest = silence::EndOf(now, options_.Max) - now;
  const auto stale = unixNow() - std::chrono::duration_cast<std::chrono::seconds>(silence::kStaleClaim).count();
  auto rows = claims_.Unsilenced(stale, TableTime(now - longest), kSweepBatch);
  if (!rows) {
    logger::Debug("silence sweep: %s", rows.error().text().c_str());
    return {};
  }
  for (const auto& [occurrence, confirmTime] : *rows) {
    auto confirmed = FromTableTime(confirmTime);
    // The silence's end is counted from this time, so a row whose time cannot be read is left out.
    if (!confirmed) continue;
    {
      // Held for the look-up alone, because add takes the same lock further down.
      std::lock_guard lock(mu_);
      if (refused_.count(occurrence)) continue;
    }
    Task t(Task::Kind::Create);
    t.occurrence = occurrence;
    t.user = kUnknownUser;
    t.confirmed = *confirmed;
    add(std::move(t));
  }
  return {};
}

Result<std::optional<std::string>> Silencer::madeAlready(const Task& task) {
  utils::url::Params filters;
  // The matchers were filled in by claim, which therefore has to come first. They narrow the list
  // to one alert on one instance, but later occurrences share them, so the comment has to decide
  // in the end.
  for (const auto& m : task.body.matchers) filters.emplace_back("filter", silence::FilterOf({m.name, m.value}));
  auto listed = listSilences(options_.Authority, options_.Call, std::move(filters));
  if (!listed) return listed.error();
  return silence::MadeAlready(*listed, task.occurrence);
}

Result<bool> Silencer::claim(Task& task) {
  const auto now = unixNow();
  const auto stale = now - std::chrono::duration_cast<std::chrono::seconds>(silence::kStaleClaim).count();
  std::string claim = silence::ClaimText(now);
  auto target = claims_.Claim(task.occurrence, claim, stale);
  if (!target) return target.error();
  // False means there is nothing to make, while an error leads to another try; create relies on
  // the difference.
  if (!*target) return false;
  // A set claim makes create skip this method on later tries, so the matchers below are added once
  // and not doubled by a retry.
  task.claim = std::move(claim);
  auto& s = task.body;
  const auto& t = **target;
  for (auto& m : silence::MatchersOf(t.AlertName, t.IP, t.GroupId, promside::kExporterPort)) {
    s.matchers.push_back({std::move(m.Name), std::move(m.Value)});
  }
  s.createdBy = task.user;
  s.comment = silence::CommentFor(task.occurrence);
  return true;
}

vorn::Error Silencer::post(Task& task) {
  // The times are set at each try: a silence starts when it is made.
  task.body.startsAt = utils::RFC3339NanoLocal(clock_.Now());
  task.body.endsAt = utils::RFC3339NanoLocal(silence::EndOf(task.confirmed, options_.Max));
  auto res = call(options_.Authority, options_.Call, "POST", "/api/v2/silences",
                  utils::MarshalJSON(model::ToJSON(task.body)));
  if (!res) return res.error();
  if (res->Status != 200) {
    // Decides what settle does with the error: after a 400 the task is given up at once, after a
    // 503 it waits and tries again.
    task.refused = silence::IsRefusal(res->Status);
    return statusError(*res);
  }
  auto answer = readAnswer<model::AlertmanagerSilenceAnswer>(*res);
  if (!answer) return answer.error();
  // Without an id the silence could be neither stored nor expired. The error brings another try,
  // in which madeAlready can find the silence by its comment.
  if (answer->silenceID.empty()) return vorn::Error("Alertmanager's answer names no silence");
  task.silence = answer->silenceID;
  logger::Info("alert occurrence %lld: silenced in Alertmanager as %s", static_cast<long long>(task.occurrence),
               task.silence.c_str());
  return {};
}

// Each try picks up where the last one failed: a set claim skips claiming, and a set silence skips
// both the search and the post. If only Store failed, the next try goes straight to it and makes
// no second silence.
vorn::Error Silencer::create(Task& task) {
  if (task.claim.empty()) {
    auto claimed = claim(task);
    if (!claimed) return claimed.error();
    // Over already, silenced already, or being silenced by another instance.
    if (!*claimed) return {};
  }
  if (task.silence.empty()) {
    // Retries can take so long that the silence would end before it starts. The claim is then
    // handed back and the task counts as done.
    if (clock_.Now() >= silence::EndOf(task.confirmed, options_.Max)) {
      (void)claims_.Release(task.occurrence, task.claim);
      return {};
    }
    // A try whose answer was lost may have made it: that one is kept.
    auto made = madeAlready(task);
    if (!made) return made.error();
    if (*made) {
      task.silence = **made;
      logger::Info("alert occurrence %lld: its silence %s was made already in Alertmanager; kept",
                   static_cast<long long>(task.occurrence), task.silence.c_str());
    }
  }
  if (task.silence.empty()) {
    if (auto err = post(task)) return err;
  }
  // Three answers are possible: empty when the claim is no longer there, true when the occurrence
  // ended or was completed during the calls, false when the silence is to stay.
  auto stored = claims_.Store(task.occurrence, task.claim, task.silence);
  if (!stored) return stored.error();
  // The claim was taken over (this instance took too long) or the occurrence is over already:
  // the silence is not wanted.
  if (!*stored || **stored) expireLater(task.occurrence, task.silence);
  return {};
}

vorn::Error Silencer::expire(Task& task) {
  // Escaped so that the id stays a single path segment whatever characters it holds.
  const std::string path = "/api/v2/silence/" + utils::url::PathEscape(task.silence);
  auto res = call(options_.Authority, options_.Call, "DELETE", path);
  if (!res) return res.error();
  if (res->Status == 200) {
    logger::Info("alert occurrence %lld: its silence %s expired", static_cast<long long>(task.occurrence),
                 task.silence.c_str());
    return {};
  }
  // Expired already (by another instance, or by hand) or gone: nothing left to do.
  auto now = call(options_.Authority, options_.Call, "GET", path);
  if (!now) return now.error();
  if (now->Status == 404) return {};
  if (now->Status == 200) {
    auto answer = readAnswer<model::AlertmanagerSilenceAnswer>(*now);
    // An answer that cannot be read counts as not expired and falls through to the error below.
    if (answer && answer->status.state == "expired") return {};
  }
  // Judged by the DELETE's status, not by that of the GET: a 500 is tried again, a 400 is given
  // up.
  task.refused = silence::IsRefusal(res->Status);
  return statusError(*res);
}

}  // namespace vorn::alerts
