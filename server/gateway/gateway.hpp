// The platform gateway: the caller's hosts, batches and script runs, reached through the
// gateway instance registered in the configuration center; and the caller's identity.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/http/context.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

inline constexpr const char* kGatewayService = "vorn-gateway";

// The caller's token, from the authToken header.
std::string TokenOf(const http::Context& ctx);

Result<model::HostListsResponse> GetHostLists(const std::string& token, const std::string& search);
// Any answer counts as accepted; only locating the gateway or sending fails.
vorn::Error RunScripts(const std::string& token, const model::MonitorOptRequest& req);
vorn::Error UpdateMonitorOptSubLog(const std::string& token, const model::UpdateSubLog& log);
Result<model::BatchesResponse> GetBatches(const std::string& token);
Result<model::BatchListsResponse> GetBatchHostsBybatchId(const std::string& token, const std::string& batchId);
// The identity the gateway forwards in the user header (percent-encoded JSON).
Result<model::UserInfo> GetUserInfo(const http::Context& ctx);

// The gateway's filter expression for a search text (double quotes and backslashes dropped).
std::string SearchExpression(std::string_view text);

// How long a gateway call may take (10 s until set from the local configuration).
void SetGatewayTimeout(std::chrono::milliseconds t);

}  // namespace vorn::service
