// Prometheus's answer to the alert pull, and what is made of each entry.
#include "server/features/alerts/alertpull.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = vorn::service::parseAlertsResponse(std::string(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  for (const auto& a : *list) {
    (void)vorn::service::getAlertKey(a);
    (void)vorn::service::utcTimeToAsia(a.activeAt);
    (void)vorn::service::HostOfInstance(a.labels.instance);
  }
  return 0;
}
