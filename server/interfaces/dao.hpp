// Repository interfaces. Each has one implementation in the data layer, bound to one pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::interfaces {

class RuleDAO {
 public:
  virtual ~RuleDAO() = default;
  // Removes a rule (id as text) and its targets in one transaction.
  virtual vorn::Error Delete(const std::string& id) = 0;
  // Whether the address of the host with an installed agent is the target of any rule.
  virtual Result<bool> IpIsExistRule(int64_t hostId) = 0;
  // All rules with their targets, newest first.
  virtual Result<std::vector<model::Rule>> Query() = 0;
};

}  // namespace vorn::interfaces
