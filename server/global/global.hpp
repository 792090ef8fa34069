// Process-wide shorthands over the shared Services.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "server/global/workers.hpp"

namespace vorn::global {

// This instance's own "ip:port"; set once before serving, read-only afterwards.
std::string LocalHost();
void SetLocalHost(std::string host);

// The fixed texts an agent script reports on success.
inline const std::array<const char*, 4> MonitorOptMsg = {"已经安装", "安装成功", "卸载成功", "升级成功"};

// Queues work of the service itself on the Local lane: always taken.
void PostBlocking(std::function<void()> task);
// Queues work of the service itself on a lane: always taken.
void Post(Lane lane, std::function<void()> task);
// Queues the handling of a request; refuses it (false) when the lane's queue is full.
bool TryPostRequest(Lane lane, std::function<void()> task);

}  // namespace vorn::global
