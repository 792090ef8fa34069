/*
 * Answers host listings by joining the host list the gateway gives for the caller's token with the
 * agent records in the database. visibleHosts turns the gateway's answer into a plain list or an
 * error, and the listing methods hand that list and the records to the joins of host_join.hpp. An
 * error from either source ends the call, so no partial list goes out. Only the operation states
 * are added afterwards, row by row.
 */
#include "server/features/hosts/hosts.hpp"

#include "server/features/hosts/host_join.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"

namespace vorn::hosts {

Result<std::vector<model::Host>> HostService::visibleHosts(const std::string& token, const std::string& search) const {
  auto answer = gateway_.GetHostLists(token, search);
  if (!answer) return answer.error();
  // The call itself can succeed while the envelope reports a failure, so the code is checked
  // before the data is touched.
  if (answer->Code != "0") return vorn::Error(answer->Message);
  // An answer without Results counts as an empty list, not as an error.
  return std::move(answer->Data.Results).value_or(std::vector<model::Host>{});
}

Result<std::vector<std::string>> HostService::VisibleMonitoredAddresses(const std::string& token) const {
  auto hosts = visibleHosts(token, "");
  if (!hosts) {
    logger::Error("monitorInstalledWithPermissionsLists failed: %s", hosts.error().text().c_str());
    return hosts.error();
  }
  std::vector<int64_t> ids;
  ids.reserve(hosts->size());
  for (const auto& h : *hosts) ids.push_back(h.HostId);
  auto records = repo_.MonitoredHostIds(ids);
  if (!records) {
    logger::Error("dao.MonitorHostAll failed: %s", records.error().text().c_str());
    return records.error();
  }
  // Gives one address per matching record, so a host with two records appears twice here, as it
  // does in MonitorHostAll.
  return MonitoredAddresses(*records, *hosts);
}

Result<std::vector<model::WebMonitorHostLists>> HostService::MonitorHostAll(const std::string& token,
                                                                            const std::string& search) const {
  auto records = repo_.MonitorHostAll();
  if (!records) {
    logger::Error("dao.MonitorHostAll failed: %s", records.error().text().c_str());
    return records.error();
  }
  logger::Debug("dao.MonitorHostAll returned %zu hosts", records->size());
  auto hosts = visibleHosts(token, search);
  if (!hosts) {
    logger::Error("monitorInstalledWithPermissionsLists failed: %s", hosts.error().text().c_str());
    return hosts.error();
  }
  auto list = JoinMonitored(*records, *hosts);
  std::vector<int64_t> ids;
  for (const auto& row : list) ids.push_back(row.HostId);
  // The ids are taken from the joined list in its final order and one state comes back per id, so
  // states[i] belongs to list[i]. Sorting or filtering the list between these steps would put
  // states beside the wrong hosts.
  auto states = states_.StatesForListing(ids);
  for (size_t i = 0; i < list.size(); ++i) list[i].MonitorAgentStatus = std::move(states[i]);
  logger::Debug("monitorInstalledWithPermissionsLists returned %zu hosts (total: %zu)", list.size(), list.size());
  return list;
}

Result<std::vector<model::Host>> HostService::NotInstalledMonitorHostList(const std::string& token,
                                                                          const std::string& search) const {
  auto records = repo_.MonitorHostAll();
  if (!records) return records.error();
  auto hosts = visibleHosts(token, search);
  if (!hosts) return hosts.error();
  return WithoutRecord(std::move(*hosts), *records);
}

Result<model::BatchesResponse> HostService::Batches(const std::string& token) const { return gateway_.GetBatches(token); }

Result<model::BatchListsResponse> HostService::BatchHosts(const std::string& token, const std::string& batchId) const {
  return gateway_.GetBatchHostsBybatchId(token, batchId);
}

}  // namespace vorn::hosts
