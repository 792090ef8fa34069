#include "server/app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "server/logger/logger.hpp"

namespace vorn::app {
namespace {

void notify(const char* state) {
  // sd_notify answers 0 without sending when NOTIFY_SOCKET is not set. The variable stays in
  // the environment: the manager accepts notices from the main process only.
  int r = ::sd_notify(0, state);
  if (r < 0) logger::Error("systemd notification %s failed: %s", state, std::strerror(-r));
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace vorn::app
