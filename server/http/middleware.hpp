// The two middlewares every route runs through: recovery (outermost) and the request log.
#pragma once

#include <chrono>

#include "server/http/router.hpp"

namespace vorn::http {

inline constexpr const char* kApiPrefix = "/api/vorn-plugin-monitor";
inline constexpr const char* kTargetsURI = "/api/vorn-plugin-monitor/monitor/targets";
inline constexpr const char* kWebTerminalPath = "/api/vorn-plugin-monitor/webterminal";

// Turns an exception that escapes a handler into the 500 answer and logs it.
void Recovery(Context& ctx, const std::function<void()>& next);
// Logs the fault with the request and turns the answer into the 500 one (what Recovery does
// for a fault it catches).
void Recover(Context& ctx, const std::string& what);
// Logs recorded errors, server errors and a debug line per request.
void RequestLog(Context& ctx, const std::function<void()>& next);
// The closing steps of the request log, for an answered request and its latency.
void LogRequest(const Context& ctx, std::chrono::nanoseconds latency);
// Counts the answered request in the service's metrics (by route pattern, method and status).
void CountRequest(const Context& ctx, std::chrono::nanoseconds latency);

// The request URI fit for a log: the web terminal's query carries a password and is left out.
std::string LoggableURI(const Context& ctx);
// The request headers for a log, without credential values: map[Name:[value value] ...], names
// in canonical form and sorted, each name's values in their order.
std::string LoggableHeaders(const Headers& headers);

}  // namespace vorn::http
