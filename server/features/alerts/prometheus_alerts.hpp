// The call that reads Prometheus's firing alerts.
#pragma once

#include <string>
#include <vector>

#include "server/features/alerts/alert_key.hpp"
#include "server/features/alerts/call_limits.hpp"
#include "server/utils/result.hpp"

namespace vorn::alerts {

// One request to the Prometheus at authority (host:port): the firing entries of its answer.
Result<std::vector<AlertResponse>> pullAlert(const std::string& authority, const CallLimits& limits);
// Parses an answer of /api/v1/alerts.
Result<std::vector<AlertResponse>> parseAlertsResponse(const std::string& body);

}  // namespace vorn::alerts
