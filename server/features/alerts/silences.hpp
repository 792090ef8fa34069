// Confirming is acknowledging: a confirmed alert is silenced in Alertmanager until its
// occurrence ends or is completed. The calls run on a thread of their own, tried again with
// growing waits for a few minutes, so that an Alertmanager that is away never slows a request.
// The database is the truth: a sweep at start and at each alert pull finds what the queue lost
// (a silence still in force for an occurrence that is over, a confirmed occurrence without one,
// a claim left by an instance that stopped); the queue only makes it sooner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/features/alerts/call_limits.hpp"
#include "server/features/alerts/silence_plan.hpp"
#include "server/features/alerts/silence_repository.hpp"
#include "server/model/foreign.hpp"

namespace vorn::global {
class Clock;
}

namespace vorn::alerts {

class Silencer {
 public:
  struct Options {
    std::string Authority;           // Alertmanager's host:port
    std::chrono::nanoseconds Max{0};  // the longest silence (0 = 24h)
    // How long a call is tried again before it is given up.
    std::chrono::nanoseconds RetryWindow = silence::kRetryWindow;
    CallLimits Call = kAlertmanagerCall;
  };
  // The claims and silence ids are kept in claims; the silences' times come from clock.
  Silencer(Options options, SilenceRepository& claims, const global::Clock& clock);
  ~Silencer();
  Silencer(const Silencer&) = delete;
  Silencer& operator=(const Silencer&) = delete;

  // The occurrences were set "已确认" by the user now: a silence each, unless one exists.
  void Confirmed(const std::vector<int64_t>& ids, const std::string& user);
  // The occurrences were set "已完成": their silences are expired.
  void Completed(const std::vector<int64_t>& ids);
  // The alert pull stamped the end of the newest occurrence of each key: its silence is expired.
  void Ended(std::vector<OccurrenceKey> keys);
  // Compares the database with Alertmanager, a bounded batch at a time: expires the silences of
  // occurrences that are over and makes the missing ones. At most one sweep waits at a time.
  void Sweep();
  // Tries every task queued now at once, whatever its time, and those they add, each once;
  // returns when none is left untried or after wait (false then). Tasks that fail keep their
  // next try as before.
  bool Drain(std::chrono::milliseconds wait);
  // Ends the thread; a call under way finishes first (within its time-out).
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    enum class Kind { Create, Expire, FindCompleted, FindEnded, Sweep };
    explicit Task(Kind k) : kind(k) {}
    Kind kind;
    int64_t occurrence = 0;  // Create, Expire
    std::string user;        // Create: who confirmed
    std::chrono::system_clock::time_point confirmed;  // Create
    std::string claim;       // Create: this instance's claim once taken
    model::AlertmanagerSilence body;  // Create: the silence to make, once claimed
    std::string silence;     // Create: the silence once made; Expire: the one to expire
    std::vector<int64_t> ids;                 // FindCompleted
    std::vector<OccurrenceKey> keys;          // FindEnded
    Clock::time_point first{};  // the first try
    int tries = 0;
    bool refused = false;  // Alertmanager will never accept the call: not tried again
    uint64_t drained = 0;  // the drain that tried it last
  };
  using Queue = std::multimap<Clock::time_point, Task>;

  void add(Task task);
  void run();
  // The queue and the task that run takes next, if one is due (under mu_).
  std::pair<Queue*, Queue::iterator> next();
  // After a try: done, given up or queued again (under mu_, which it may release meanwhile).
  void settle(std::unique_lock<std::mutex>& lock, Queue& queue, Task task, const vorn::Error& err);
  // One try; an error means the task is tried again later (or given up).
  vorn::Error step(Task& task);
  vorn::Error create(Task& task);
  // Claims the occurrence's silence and fills in what the silence holds; false when there is
  // none to make (the occurrence is over, silenced, or another instance is silencing it).
  Result<bool> claim(Task& task);
  // Makes the silence in Alertmanager.
  vorn::Error post(Task& task);
  vorn::Error expire(Task& task);
  void expireLater(int64_t occurrence, const std::string& silence);
  void giveUp(const Task& task, const vorn::Error& err);
  // The task left the queues for good (done or given up).
  void finished(const Task& task);
  vorn::Error sweep();
  // The silence made for the occurrence already, if Alertmanager holds one in force.
  Result<std::optional<std::string>> madeAlready(const Task& task);

  // The unix seconds of now, by the clock.
  int64_t unixNow() const;

  const Options options_;
  SilenceRepository& claims_;
  const global::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Expiries never wait behind creations: a due expiry (or a sweep, or a look-up of what to
  // expire) is taken first, and each queue has its own bound.
  Queue expiries_;
  Queue creations_;
  // What is queued or under way, so that a sweep adds no second task for it.
  std::set<int64_t> creating_;
  std::set<std::string> expiring_;
  bool sweepQueued_ = false;
  // The occurrences whose silence Alertmanager refused: a sweep does not ask again.
  std::set<int64_t> refused_;
  bool stop_ = false;
  bool overflowTold_ = false;
  // The last drain asked for, the last one over, and whether one is under way.
  uint64_t drain_ = 0;
  uint64_t drainedUpTo_ = 0;
  bool draining_ = false;
  std::condition_variable drained_;
  std::thread thread_;
};

}  // namespace vorn::alerts
