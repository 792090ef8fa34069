// Process-wide shorthands over the shared Services.
#pragma once

#include <cstddef>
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

// A request or answer at least this large asks for the memory it took to be given back.
inline constexpr size_t kLargeRequestBytes = 1 << 20;
// Hands the allocator's free memory back to the system (malloc_trim) on a worker, after a large
// request is done; at most one hand-back waits at a time, so a run of large requests costs one.
void GiveMemoryBack();

}  // namespace vorn::global
