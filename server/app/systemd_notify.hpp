// Readiness and stop notices to the service manager that started the process (systemd's
// Type=notify), sent to the socket named by NOTIFY_SOCKET. Without that variable they do nothing.
#pragma once

namespace vorn::app {

// READY=1: the service answers on its port as a registered instance.
void NotifyReady();
// STOPPING=1: a termination signal arrived and the service begins to stop.
void NotifyStopping();

}  // namespace vorn::app
