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
void InitWorkers(int threads);
void PostBlocking(std::function<void()> task);
int WorkerCount();

}  // namespace vorn::global
