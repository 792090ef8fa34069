// The other instances of the service, told to rebuild their rules files after a rule change.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "server/model/foreign.hpp"
#include "server/utils/result.hpp"

namespace vorn::global {
struct Services;
}

namespace vorn::rules {

// How long another instance may take to rebuild when no time-out is set.
inline constexpr std::chrono::milliseconds kDefaultPeerTimeout{120000};

class Peers {
 public:
  // Each instance may take up to timeout to answer (kDefaultPeerTimeout when zero).
  Peers(global::Services& services, std::chrono::milliseconds timeout);

  // Asks every other healthy instance, in the registry's order, to rebuild; the first failure
  // ends the round and is the result.
  vorn::Error UpdateRuleToOtherInstances(const std::string& token) const;

 private:
  // Tells one instance; its answer when it rebuilt.
  Result<model::PeerAnswer> notify(const std::string& ip, uint64_t port, const std::string& token) const;

  global::Services& services_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace vorn::rules
