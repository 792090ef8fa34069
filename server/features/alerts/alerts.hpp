// The alert list a caller may see, its searches by state and fields, and the handling states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/features/alerts/occurrence_repository.hpp"
#include "server/model/answers.hpp"
#include "server/model/model.hpp"
#include "server/utils/paging.hpp"
#include "server/utils/result.hpp"

namespace vorn::hosts {
class HostService;
}

namespace vorn::global {
class Clock;
}

namespace vorn::alerts {

// One request of the alert list, as the list route takes it.
struct AlertListRequest {
  bool Search = false;  // search "true": by state ("活跃", "待处理", "已处理", other: all) and
                        // fields; else every visible alert
  bool Paged = true;    // paged "false": the whole list
  std::string AlertState;
  AlertFilter Filter;
  utils::PaginationQ Q;  // as bound; the paged answer echoes it with its defaults filled in
};
struct AlertListAnswer {
  std::vector<model::Alert> Rows;  // the whole list or the page
  int64_t Total = 0;               // visible matching alerts
  utils::PaginationQ Q;
  vorn::Error PagingError;  // the page asked for lies past the list (the rest is then empty)
};

// The answer for the caller's visible addresses (exact match), newest first, with the count and
// the page taken in the database.
Result<AlertListAnswer> ListAlerts(OccurrenceRepository& occurrences, const std::vector<std::string>& ips,
                                   const AlertListRequest& req);

// The counts per handle state from the rows counted per stored state: each of the three states
// is in the answer, 0 where no row has it; rows of any other state (empty, or a text none of this
// service's writers stores) are left out, so that the counts add up to the occurrences a caller
// can act on.
model::HandleStateCounts CountHandleStates(const std::vector<StateCount>& rows);

using hosts::HostService;
class Silencer;

// The alert list a caller may see, and the handling states.
class AlertService {
 public:
  // silencer, when given, silences confirmed alerts in Alertmanager. The confirm and complete
  // times come from clock.
  AlertService(const hosts::HostService& hosts, OccurrenceRepository& occurrences, const global::Clock& clock,
               Silencer* silencer)
      : hosts_(hosts), occurrences_(occurrences), clock_(clock), silencer_(silencer) {}

  // ListAlerts over the caller's visible monitored addresses.
  Result<AlertListAnswer> List(const std::string& token, const AlertListRequest& req) const;
  // The caller's visible occurrences (the addresses List uses) counted per handle state.
  Result<model::HandleStateCounts> StateCounts(const std::string& token) const;
  // "已确认" or "已完成" stamps its time on each alert; any other state changes nothing. A
  // failed alert is logged and the others still change. user names who changed them (the
  // silences' author).
  void UpdateHandleStates(const std::vector<int64_t>& ids, const std::string& state, const std::string& user) const;

 private:
  const hosts::HostService& hosts_;
  OccurrenceRepository& occurrences_;
  const global::Clock& clock_;
  Silencer* const silencer_;
};

}  // namespace vorn::alerts
