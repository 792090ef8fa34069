// Process-wide shorthands over the shared Services.
#pragma once

#include <functional>
#include <string>

#include "server/global/workers.hpp"

namespace vorn::global {

// This instance's own "ip:port"; set once before serving, read-only afterwards.
std::string LocalHost();
void SetLocalHost(std::string host);

// Queues work of the service itself on the Local lane: always taken.
void PostBlocking(std::function<void()> task);
// Queues work of the service itself on a lane: always taken.
void Post(Lane lane, std::function<void()> task);
// Queues the handling of a request; refuses it (false) when the lane's queue is full.
bool TryPostRequest(Lane lane, std::function<void()> task);

}  // namespace vorn::global
