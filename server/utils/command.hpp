// Commands on this host and its network interfaces.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::utils {

struct CommandResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  vorn::Error Err;
};

// Runs the command with /bin/bash -c under an English UTF-8 locale and captures both
// streams (trailing line feeds removed). A non-zero exit is not an error: callers judge
// ExitCode. The command gets only the three standard streams of the service's descriptors,
// runs in a process group of its own, and is killed with its group when it outlasts the time
// limit (60 s when none is given), which is then an error of the call.
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{60000};
CommandResult RunCommand(const std::string& command, std::chrono::milliseconds limit = kDefaultCommandTimeout);

// Marks a descriptor close-on-exec (for descriptors a library opened without the flag).
void SetCloseOnExec(int fd);

struct NetInterface {
  std::string Name;  // name
  std::string Mac;   // mac
  std::string Ipv4;  // ipv4, empty when none
};

// The host's non-virtual interfaces, in name order, with MAC and first IPv4 address.
Result<std::vector<NetInterface>> GetNetInterface();
// The same, read below another sysfs net directory (for tests).
Result<std::vector<NetInterface>> GetNetInterfaceAt(const std::string& sysClassNet);

}  // namespace vorn::utils
