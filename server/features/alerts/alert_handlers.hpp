// Handlers of the alert-list routes: the caller's occurrences, their handle states, and their
// counts per handle state.
#pragma once

#include "server/http/context.hpp"

namespace vorn::alerts {

class AlertService;

void QuerySearchAlerts(const AlertService& alerts, http::Context& ctx);
void UpdateHandleState(const AlertService& alerts, http::Context& ctx);
void QueryHandleStateCounts(const AlertService& alerts, http::Context& ctx);

}  // namespace vorn::alerts
