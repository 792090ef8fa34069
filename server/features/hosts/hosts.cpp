#include "server/features/hosts/hosts.hpp"

#include <algorithm>

#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/hostorder.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"

namespace vorn::service {
namespace {

// The caller's hosts matching the search; an envelope with another code than "0" fails with
// its message.
Result<std::vector<model::Host>> visibleHosts(const std::string& token, const std::string& search) {
  auto answer = GetHostLists(token, search);
  if (!answer) return answer.error();
  if (answer->Code != "0") return vorn::Error(answer->Message);
  return std::move(answer->Data.Results).value_or(std::vector<model::Host>{});
}

// The join of the monitored-host records with the caller's hosts; each host's operation state
// only when asked for (the address lists of the permission filters need none).
Result<std::vector<model::WebMonitorHostLists>> joinVisible(const std::string& token, const std::string& search,
                                                            const std::vector<model::MonitorHostLists>& records,
                                                            bool withState) {
  auto hosts = visibleHosts(token, search);
  if (!hosts) return hosts.error();
  std::vector<model::WebMonitorHostLists> out;
  for (const auto& rec : records) {
    for (const auto& h : *hosts) {
      if (h.HostId != rec.HostId) continue;
      out.push_back(model::WebMonitorHostLists{rec.ID, h.HostId, h.IP, h.DeptName, h.OperatingSystem, h.OsVersion,
                                               h.Architecture, rec.MonitorVersion, "", rec.MonitorRegistTime,
                                               h.AgentStatus});
    }
  }
  if (withState) {
    std::vector<int64_t> ids;
    for (const auto& row : out) ids.push_back(row.HostId);
    auto states = opstate::StatesForListing(ids);
    for (size_t i = 0; i < out.size(); ++i) out[i].MonitorAgentStatus = std::move(states[i]);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compareIP(a.IP, b.IP) < 0; });
  return out;
}

}  // namespace

Result<std::vector<model::WebMonitorHostLists>> monitorInstalledWithPermissionsLists(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHostLists>& records) {
  return joinVisible(token, search, records, true);
}

// The same join as MonitorHostAll, asking the database only for the records of the caller's
// hosts (a caller who sees a tenth of the hosts reads a tenth of the records).
Result<std::vector<std::string>> VisibleMonitoredAddresses(const std::string& token) {
  auto hosts = visibleHosts(token, "");
  if (!hosts) {
    logger::Error("monitorInstalledWithPermissionsLists failed: %s", hosts.error().text().c_str());
    return hosts.error();
  }
  std::vector<int64_t> ids;
  ids.reserve(hosts->size());
  for (const auto& h : *hosts) ids.push_back(h.HostId);
  auto records = dao::MonitorHostsOf(ids);
  if (!records) {
    logger::Error("dao.MonitorHostAll failed: %s", records.error().text().c_str());
    return records.error();
  }
  std::vector<std::string> ips;
  for (const auto& rec : *records)
    for (const auto& h : *hosts)
      if (h.HostId == rec.HostId) ips.push_back(h.IP);
  std::sort(ips.begin(), ips.end(), [](const auto& a, const auto& b) { return compareIP(a, b) < 0; });
  return ips;
}

Result<std::vector<model::WebMonitorHostLists>> MonitorHostAll(const std::string& token, const std::string& search) {
  auto records = dao::MonitorHostAll();
  if (!records) {
    logger::Error("dao.MonitorHostAll failed: %s", records.error().text().c_str());
    return records.error();
  }
  logger::Debug("dao.MonitorHostAll returned %zu hosts", records->size());
  auto list = monitorInstalledWithPermissionsLists(token, search, *records);
  if (!list) {
    logger::Error("monitorInstalledWithPermissionsLists failed: %s", list.error().text().c_str());
    return list.error();
  }
  logger::Debug("monitorInstalledWithPermissionsLists returned %zu hosts (total: %zu)", list->size(), list->size());
  return list;
}

Result<std::vector<model::Host>> monitorNotInstalledWithPermissionsLists(
    const std::string& token, const std::string& search, const std::vector<model::MonitorHostLists>& records) {
  auto hosts = visibleHosts(token, search);
  if (!hosts) return hosts.error();
  std::vector<model::Host> out;
  for (auto& h : *hosts) {
    bool installed = std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.HostId == h.HostId; });
    if (!installed) out.push_back(std::move(h));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compareIP(a.IP, b.IP) < 0; });
  return out;
}

Result<std::vector<model::Host>> NotInstalledMonitorHostList(const std::string& token, const std::string& search) {
  auto records = dao::MonitorHostAll();
  if (!records) return records.error();
  return monitorNotInstalledWithPermissionsLists(token, search, *records);
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> IsInstalledInAllList(const std::vector<int64_t>& hostIds) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  for (int64_t id : hostIds) {
    auto found = dao::IsExistHostId(id);
    if (!found) continue;  // neither list
    (*found ? out.second : out.first).push_back(id);
  }
  return out;
}

}  // namespace vorn::service
