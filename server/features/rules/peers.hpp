// The other instances of the service, told to rebuild their rules files after a rule change.
#pragma once

#include <chrono>
#include <string>

#include "server/utils/result.hpp"

namespace vorn::service {

// Asks every other healthy instance, in the registry's order, to rebuild; the first failure
// ends the round and is the result.
vorn::Error UpdateRuleToOtherInstances(const std::string& token);

// How long one instance may take to answer (120 s until set from the local configuration).
void SetPeerTimeout(std::chrono::milliseconds t);

}  // namespace vorn::service
