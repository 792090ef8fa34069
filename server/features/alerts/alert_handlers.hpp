// Handlers of the alert-list routes: the caller's occurrences, and their handle states.
#pragma once

#include "server/http/context.hpp"

namespace vorn::service {
class AlertService;
}

namespace vorn::controller {

void QuerySearchAlerts(const service::AlertService& alerts, http::Context& ctx);
void UpdateHandleState(const service::AlertService& alerts, http::Context& ctx);

}  // namespace vorn::controller
