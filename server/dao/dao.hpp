// What the repositories share: the repository objects over the current pool and the texts
// of their errors. Each feature declares its own repository calls beside it.
#pragma once

#include <memory>

#include "server/interfaces/dao.hpp"

namespace vorn::dao {

inline constexpr const char* kDuplicate = "重复键违反唯一约束";
inline constexpr const char* kNotInitialized = "database not initialized";

// ---- repository objects ----

// Repository objects over the current pool (nothing without one).
std::shared_ptr<interfaces::RuleDAO> ruleDAO();

}  // namespace vorn::dao
