// What the scrape-target document is read from.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "server/utils/result.hpp"

namespace vorn::dao {

// Receives what the scrape-target document needs. The views live until the call returns.
class TargetSourceSink {
 public:
  virtual ~TargetSourceSink() = default;
  // A hint of the bytes of text about to be handed over, before the first call.
  virtual void Reserve(size_t) {}
  // The addresses of all monitored hosts, newest first.
  virtual void Hosts(std::span<const std::string_view> ips) = 0;
  // One rule (newest first): its group label, owner and department, and the addresses of its
  // bound targets in stored order.
  virtual void Rule(std::string_view label, std::string_view user, std::string_view dept,
                    std::span<const std::string_view> ips) = 0;
};
// Reads all monitored hosts, then all rules with their targets. A failed host read hands over
// nothing; a failed rule read hands over the hosts and then returns the error.
vorn::Error ReadTargetSources(TargetSourceSink& sink);

}  // namespace vorn::dao
