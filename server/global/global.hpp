// Process-wide state shared by the packages.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace vorn::global {

// This instance's own "ip:port"; set once before serving, read-only afterwards.
const std::string& LocalHost();
void SetLocalHost(std::string host);

// The fixed texts an agent script reports on success.
inline const std::array<const char*, 4> MonitorOptMsg = {"已经安装", "安装成功", "卸载成功", "升级成功"};

// Blocking work runs on worker lanes, never on the I/O threads. Each lane has threads of its
// own, so that work that can wait long on one dependency never takes the capacity of another:
//  - Local: requests that use only the database and Redis, and the service's own small tasks
//    (logging off an I/O thread, finishing deferred answers);
//  - Remote: requests and steps that call the gateway, other instances or Prometheus, each
//    call within its own time limit;
//  - RulesFile: one thread that runs the rules-file work (validation, write, restart and the
//    database change that goes with it) one task at a time, in arrival order.
enum class Lane { Local, Remote, RulesFile };

// threads <= 0 keeps the default (16 each); maxQueued <= 0 keeps the default (1024 per lane).
void InitWorkers(int localThreads, int remoteThreads, int maxQueued = 0);
// Queues work of the service itself on the Local lane: always taken.
void PostBlocking(std::function<void()> task);
// Queues work of the service itself on a lane: always taken.
void Post(Lane lane, std::function<void()> task);
// Queues the handling of a request; refuses it (false) when maxQueued requests already wait
// on that lane.
bool TryPostRequest(Lane lane, std::function<void()> task);
int WorkerCount(Lane lane);

}  // namespace vorn::global
