// Prometheus's answer to the alert pull, and what is made of each entry; the streaming decoder
// of the answer read against the tree decoder (the same error, the same entries).
#include <boost/json.hpp>

#include <cstdlib>

#include "server/features/alerts/alert_key.hpp"
#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/prometheus_alerts.hpp"
#include "server/model/foreign.hpp"

namespace {

bool same(const vorn::model::PromAlert& a, const vorn::model::PromAlert& b) {
  const auto& x = a.labels;
  const auto& y = b.labels;
  return x.alertname == y.alertname && x.group == y.group && x.userName == y.userName &&
         x.departmentName == y.departmentName && x.instance == y.instance && x.job == y.job &&
         x.severity == y.severity && x.metric == y.metric && a.annotations.description == b.annotations.description &&
         a.annotations.summary == b.annotations.summary && a.state == b.state && a.activeAt == b.activeAt &&
         a.value == b.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  vorn::model::PromAlertsAnswer streamed, tree;
  const auto err = vorn::model::ReadPromAlertsAnswer(text, streamed);
  std::string treeError;
  try {
    treeError = vorn::model::FromJSON(boost::json::parse(text), tree).text();
  } catch (const std::exception& e) {
    treeError = e.what();
  }
  if (err.text() != treeError) std::abort();
  if (!err) {
    if (streamed.status != tree.status || streamed.error != tree.error) std::abort();
    if (streamed.data.alerts.size() != tree.data.alerts.size()) std::abort();
    for (size_t i = 0; i < tree.data.alerts.size(); ++i)
      if (!same(streamed.data.alerts[i], tree.data.alerts[i])) std::abort();
  }

  auto list = vorn::alerts::parseAlertsResponse(text);
  if (!list) return 0;
  for (const auto& a : *list) {
    (void)vorn::alerts::getAlertKey(a);
    (void)vorn::alerts::utcTimeToAsia(a.activeAt);
    (void)vorn::alerts::HostOfInstance(a.labels.instance);
  }
  return 0;
}
