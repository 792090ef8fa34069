// The joins behind the host lists: the monitored-host records with the caller's hosts from the
// gateway. Pure: the lists come in, the joined list goes out sorted by address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/features/hosts/hostorder.hpp"
#include "server/model/model.hpp"

namespace vorn::hosts {

// One row per record and visible host of the same platform id (records in their order, then
// hosts), sorted by address; the operation state is left empty.
inline std::vector<model::WebMonitorHostLists> JoinMonitored(const std::vector<model::MonitorHostLists>& records,
                                                             const std::vector<model::Host>& hosts) {
  std::unordered_map<int64_t, std::vector<const model::Host*>> byId;
  for (const auto& h : hosts) byId[h.HostId].push_back(&h);
  std::vector<model::WebMonitorHostLists> out;
  for (const auto& rec : records) {
    auto it = byId.find(rec.HostId);
    if (it == byId.end()) continue;
    for (const model::Host* h : it->second) {
      out.push_back(model::WebMonitorHostLists{rec.ID, h->HostId, h->IP, h->DeptName, h->OperatingSystem,
                                               h->OsVersion, h->Architecture, rec.MonitorVersion, "",
                                               rec.MonitorRegistTime, h->AgentStatus});
    }
  }
  sortByIP(out, [](const model::WebMonitorHostLists& row) -> std::string_view { return row.IP; });
  return out;
}

// The addresses of JoinMonitored, in the same order, from the host ids of the records (one per
// record): a host's address once for each of its records.
inline std::vector<std::string> MonitoredAddresses(const std::vector<int64_t>& recordHostIds,
                                                   const std::vector<model::Host>& hosts) {
  std::unordered_map<int64_t, size_t> records;
  for (int64_t id : recordHostIds) ++records[id];
  std::vector<std::string> ips;
  for (const auto& h : hosts) {
    auto it = records.find(h.HostId);
    if (it != records.end()) ips.insert(ips.end(), it->second, h.IP);
  }
  sortByIP(ips);
  return ips;
}

// The visible hosts without a record, sorted by address.
inline std::vector<model::Host> WithoutRecord(std::vector<model::Host> hosts,
                                              const std::vector<model::MonitorHostLists>& records) {
  std::unordered_set<int64_t> installed;
  for (const auto& r : records) installed.insert(r.HostId);
  std::vector<model::Host> out;
  for (auto& h : hosts)
    if (!installed.count(h.HostId)) out.push_back(std::move(h));
  sortByIP(out, [](const model::Host& h) -> std::string_view { return h.IP; });
  return out;
}

}  // namespace vorn::hosts
