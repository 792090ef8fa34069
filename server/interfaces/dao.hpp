// Repository interfaces. Each has one implementation in the data layer, bound to one pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::interfaces {

// Every stored occurrence, newest first, and their count. The count is read after the rows and
// may fail on its own: the rows read are kept beside its error.
struct AllAlerts {
  std::vector<model::Alert> Rows;
  Result<int64_t> Total = int64_t{0};
};

class AlertDAO {
 public:
  virtual ~AlertDAO() = default;
  // Fails when the rows cannot be read.
  virtual Result<AllAlerts> Query() = 0;
  // The firing occurrences.
  virtual Result<std::vector<model::Alert>> QueryAlerting() = 0;
  // Writes the non-empty fields of the record into the occurrence with that id.
  virtual vorn::Error UpdateHandleState(int64_t id, const model::Alert& alert) = 0;
};

}  // namespace vorn::interfaces
