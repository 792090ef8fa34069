// Prometheus's answer to the alert pull, and what is made of each entry; the streaming decoder
// of the answer read against the tree decoder (the same error, the same entries).
#include <boost/json.hpp>

#include <cstdlib>

#include "server/features/alerts/alert_key.hpp"
#include "server/features/alerts/alert_time.hpp"
#include "server/features/alerts/prometheus_alerts.hpp"
#include "server/model/foreign.hpp"
#include "server/model/json.hpp"

namespace {

// Compares field by field. A field added to PromAlert has to be added here too, or a difference in
// it between the two decoders goes unseen.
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

  const auto read = vorn::model::ReadPromAlertsAnswer(text);
  vorn::model::PromAlertsAnswer tree;
  std::string treeError;
  // boost::json::parse throws on malformed text while FromJSON returns its error; both end up in
  // treeError, so syntax errors and decoding errors are compared in the same way.
  try {
    auto decoded = vorn::model::FromJSON<vorn::model::PromAlertsAnswer>(boost::json::parse(text));
    treeError = decoded.error().text();
    if (decoded.ok()) tree = std::move(*decoded);
  } catch (const std::exception& e) {
    treeError = e.what();
  }
  // Both texts are taken whether or not the decoding worked, so a mismatch in the message counts
  // as a failure just as a mismatch in the entries does. Aborting is what makes the fuzzer keep
  // the input.
  if (read.error().text() != treeError) std::abort();
  if (read.ok()) {
    const auto& streamed = *read;
    if (streamed.status != tree.status || streamed.error != tree.error) std::abort();
    // The sizes must match before the loop, which indexes the streamed list by the tree's size.
    if (streamed.data.alerts.size() != tree.data.alerts.size()) std::abort();
    for (size_t i = 0; i < tree.data.alerts.size(); ++i)
      if (!same(streamed.data.alerts[i], tree.data.alerts[i])) std::abort();
  }

  // The results of this second pass are dropped; it looks for crashes in what is done with each
  // entry.
  auto list = vorn::alerts::parseAlertsResponse(text);
  if (!list) return 0;
  for (const auto& a : *list) {
    (void)vorn::alerts::getAlertKey(a);
    (void)vorn::alerts::utcTimeToAsia(a.activeAt);
    (void)vorn::alerts::HostOfInstance(a.labels.instance);
  }
  return 0;
}
