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

// The worker pool that runs handlers and every blocking call, never the I/O threads.
// threads <= 0 keeps the default (16); maxQueued <= 0 keeps the default (1024).
void InitWorkers(int threads, int maxQueued = 0);
// Queues work of the service itself (logging off an I/O thread, deferred answers): always taken.
void PostBlocking(std::function<void()> task);
// Queues the handling of a request; refuses it (false) when maxQueued requests already wait.
bool TryPostRequest(std::function<void()> task);
int WorkerCount();

}  // namespace vorn::global
