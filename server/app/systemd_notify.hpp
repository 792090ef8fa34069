// Readiness and stop notices to the service manager that started the process (systemd's
// Type=notify), sent to the socket named by NOTIFY_SOCKET. Without that variable they do nothing.
#pragma once

#include <string_view>

namespace vorn::app {

// READY=1: the service answers on its port as a registered instance.
void NotifyReady();
// STOPPING=1: a termination signal arrived and the service begins to stop.
void NotifyStopping();

// One notice as a datagram to the manager's socket: ADDRESS is a file system path ("/run/...")
// or an abstract name written with a leading "@". Answers 0 once sent, and when ADDRESS is null
// or empty (no manager listens); otherwise the errno of the failure (EAFNOSUPPORT for any other
// form of address, EINVAL for a name too long for a socket address). A manager that does not
// read holds the sender for 5 s at most (EAGAIN).
int SendManagerNotice(const char* address, std::string_view state);

}  // namespace vorn::app
