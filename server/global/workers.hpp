// Worker lanes: blocking work runs on them, never on the I/O threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace vorn::global {

// Each lane has threads of its own, so that work that can wait long on one dependency never
// takes the capacity of another:
//  - Local: requests that use only the database and Redis, and the service's own small tasks
//    (logging off an I/O thread, finishing deferred answers);
//  - Remote: requests and steps that call the gateway, other instances or Prometheus, each
//    call within its own time limit;
//  - RulesFile: one thread that runs the rules-file work (validation, write, restart and the
//    database change that goes with it) one task at a time, in arrival order;
//  - Inline: no threads of its own. A request route on it is answered on the I/O thread that
//    read the request, without a hand-over: only for handlers that never block (they read
//    memory and take no lock that is held across a wait). Work posted to it runs on Local.
enum class Lane { Local, Remote, RulesFile, Inline };

class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Sizes the lanes before their first use (later calls change nothing). threads <= 0 keeps
  // the default (16 each); maxQueued <= 0 keeps the default (1024 requests per lane).
  void Start(int localThreads, int remoteThreads, int maxQueued);
  // Queues work of the service itself: always taken.
  void Post(Lane lane, std::function<void()> task);
  // Queues the handling of a request; refuses it (false) when maxQueued requests already
  // wait on that lane.
  bool TryPostRequest(Lane lane, std::function<void()> task);

 private:
  class Pool;
  struct Lanes;
  Lanes& lanes();

  std::once_flag started_;
  // Never destroyed: their threads serve until the process ends.
  Lanes* lanes_ = nullptr;
};

}  // namespace vorn::global
