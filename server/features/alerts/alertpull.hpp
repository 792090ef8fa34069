// Alert ingestion: every pull period the firing alerts of Prometheus are compared with the
// previous pull; new ones are stored, ended ones get their end time.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "server/model/foreign.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

struct AlertResponse : model::PromAlert {
  // Not stored yet: its insert failed for another reason than a duplicate. Carried from cycle to
  // cycle until stored; endedAt is its end time once it stopped firing before that.
  bool unsaved = false;
  std::string endedAt;
};

// The previous state: the stored open rows (first cycle) or the last pull.
using PreviousState = std::variant<std::vector<model::Alert>, std::vector<AlertResponse>>;

// The first cycle, synchronously; then the loop on its own thread.
vorn::Error PullAlert();
// One request to Prometheus: the firing entries of its answer.
Result<std::vector<AlertResponse>> pullAlert();
// Parses an answer of /api/v1/alerts (exposed for tests).
Result<std::vector<AlertResponse>> parseAlertsResponse(const std::string& body);
// Applies one cycle and returns the previous state for the next one: the current list (the
// entries whose insert failed marked unsaved), plus the previous entries whose end time could
// not be written and those that ended before they could be stored.
vorn::Error processAlerts(const PreviousState& previous, const std::vector<AlertResponse>& current,
                          std::vector<AlertResponse>& next);
std::string getAlertKey(const AlertResponse& a);
// RFC 3339 to Asia/Shanghai local time text; the fraction is dropped.
Result<std::string> utcTimeToAsia(const std::string& t);
// The host address of a scrape instance: the text before its first ':'.
std::string HostOfInstance(const std::string& instance);

}  // namespace vorn::service
