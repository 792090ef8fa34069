// Handlers of the alert-list routes: the caller's occurrences, and their handle states.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

void QuerySearchAlerts(http::Context& ctx);
void UpdateHandleState(http::Context& ctx);

}  // namespace vorn::controller
