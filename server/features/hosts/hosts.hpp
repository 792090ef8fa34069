// The monitored hosts the caller may see (the gateway's host list for the token joined with the
// hosts that carry the agent), the visible hosts without the agent, and the caller's batches.
#pragma once

#include <string>
#include <vector>

#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {
class Gateway;
}

namespace vorn::hosts {


class HostService {
 public:
  HostService(const service::Gateway& gateway, const hosts::HostRepository& repo, const hosts::opstate::OpStates& states)
      : gateway_(gateway), repo_(repo), states_(states) {}

  // The records of the hosts that carry the agent.
  Result<std::vector<model::MonitorHostLists>> Records() const { return repo_.MonitorHostAll(); }

  // The visible monitored hosts with their operation states, sorted by address.
  Result<std::vector<model::WebMonitorHostLists>> MonitorHostAll(const std::string& token, const std::string& search) const;
  // The addresses of MonitorHostAll with an empty search text: the permission filter of the
  // rule, alert and overview lists. Only the records of the caller's hosts are read.
  Result<std::vector<std::string>> VisibleMonitoredAddresses(const std::string& token) const;
  // Every host the caller may see, as the gateway lists them for the token.
  Result<std::vector<model::Host>> CallerHosts(const std::string& token) const { return visibleHosts(token, ""); }
  // The visible hosts without the agent, sorted by address.
  Result<std::vector<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search) const;

  // The caller's batches and the hosts of one, as the gateway answers.
  Result<model::BatchesResponse> Batches(const std::string& token) const;
  Result<model::BatchListsResponse> BatchHosts(const std::string& token, const std::string& batchId) const;

 private:
  // The caller's hosts matching the search; an envelope with another code than "0" fails with
  // its message.
  Result<std::vector<model::Host>> visibleHosts(const std::string& token, const std::string& search) const;

  const service::Gateway& gateway_;
  const hosts::HostRepository& repo_;
  const hosts::opstate::OpStates& states_;
};

}  // namespace vorn::hosts
