// The monitored hosts the caller may see (the gateway's host list for the token joined with the
// hosts that carry the agent), the visible hosts without the agent, and the install check.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

// The visible monitored hosts, sorted by address. Also the permission filter of the rule, alert
// and overview lists (asked with an empty search text).
Result<std::vector<model::WebMonitorHostLists>> MonitorHostAll(const std::string& token, const std::string& search);
// The addresses of MonitorHostAll with an empty search text, without the operation states it
// shows (the permission filters need the addresses alone).
Result<std::vector<std::string>> VisibleMonitoredAddresses(const std::string& token);
// The visible hosts without the agent, sorted by address.
Result<std::vector<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search);

Result<std::vector<model::WebMonitorHostLists>> monitorInstalledWithPermissionsLists(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHostLists>& records);
Result<std::vector<model::Host>> monitorNotInstalledWithPermissionsLists(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHostLists>& records);

// Splits host ids into those without a monitored-host record (first) and those with one
// (second), in input order; an id whose lookup fails is in neither.
std::pair<std::vector<int64_t>, std::vector<int64_t>> IsInstalledInAllList(const std::vector<int64_t>& hostIds);

}  // namespace vorn::service
