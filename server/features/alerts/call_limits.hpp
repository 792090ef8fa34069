// How long the alerts feature waits for the services it calls. Each default is written here
// once; the components hand them to the pull and to the silencer.
#pragma once

#include <chrono>

namespace vorn::alerts {

struct CallLimits {
  std::chrono::milliseconds Timeout;  // the whole call
  std::chrono::milliseconds Connect;  // its connection
};

// Prometheus's alert list: well inside the pull period, so that a stalled answer never holds
// the loop.
inline constexpr CallLimits kPrometheusAlertsCall{std::chrono::seconds(10), std::chrono::seconds(5)};
// One Alertmanager call of the silencer, tried again later when it fails.
inline constexpr CallLimits kAlertmanagerCall{std::chrono::seconds(5), std::chrono::seconds(2)};

}  // namespace vorn::alerts
