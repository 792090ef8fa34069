// The command lines the gateway runs on hosts to install, upgrade and remove the agent: each
// fetches its script from the platform web server over HTTPS (certificate verified) and runs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/model.hpp"

namespace vorn::hosts {

inline constexpr const char* kOptInstall = "1";
inline constexpr const char* kOptRemove = "2";
inline constexpr const char* kOptUpgrade = "3";

// Whether the web server address may go into a command line: a host name or IPv4 address, or an
// IPv6 address in brackets, each optionally followed by ":" and a decimal port (1-65535).
bool IsPlainWebAddress(std::string_view w);

// The command lines for web server w (which must pass IsPlainWebAddress).
std::string InstallCommand(const std::string& w);
std::string UpgradeCommand(const std::string& w);
std::string RemovalCommand(const std::string& w);

// A list of ids as the log lines show it: []int{1, 2}
std::string IdSliceText(const std::vector<int64_t>& ids);
// The request as a log line shows it: its type and field names, everything but the token.
// model.MonitorOptRequest{Timeout:300, WebIP:"10.0.0.1", Type:"3", TaskId:"…", HostIds:[]int{1, 2}, Command:"…"}
std::string RequestText(const model::MonitorOptRequest& req);

}  // namespace vorn::hosts
