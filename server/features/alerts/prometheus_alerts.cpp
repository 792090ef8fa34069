/*
 * Asks a Prometheus server over plain HTTP for its alerts and returns the firing entries; a failed
 * request, a body that does not decode or a status other than success comes back as the error.
 */
#include "server/features/alerts/prometheus_alerts.hpp"

#include "server/http/client.hpp"
#include "server/model/foreign.hpp"
#include "server/utils/url.hpp"

namespace vorn::alerts {

Result<std::vector<AlertResponse>> parseAlertsResponse(const std::string& body) {
  // Straight from the text into the firing entries: no JSON tree, no other entries kept.
  auto answer = model::ReadPromAlertsAnswer(body, "firing");
  if (!answer) return vorn::Error("decoding the alerts answer: " + answer.error().text());
  // A body that decodes can still report a failure, so the status is checked before any entry is
  // taken.
  if (answer->status != "success") {
    return vorn::Error("prometheus answered status \"" + answer->status + "\": " + answer->error);
  }
  return std::move(answer->data.alerts);
}

Result<std::vector<AlertResponse>> pullAlert(const std::string& authority, const CallLimits& limits) {
  http::ClientRequest req;
  req.URL = utils::url::Url{"http", authority, "/api/v1/alerts", {}}.String();
  req.Timeout = limits.Timeout;
  req.ConnectTimeout = limits.Connect;
  auto res = http::Do(req);
  if (!res) return res.error();
  return parseAlertsResponse(res->Body);
}

}  // namespace vorn::alerts
