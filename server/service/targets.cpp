#include "server/service/targets.hpp"

#include <boost/json.hpp>

#include "server/dao/dao.hpp"

namespace vorn::service {

vorn::Error MonitorTargetsUpdate(std::vector<MonitorObject>& groups) {
  groups.clear();
  auto hosts = dao::MonitorHostAll();
  if (!hosts) return hosts.error();
  MonitorObject all;
  all.Targets.reserve(hosts->size());
  for (const auto& h : *hosts) all.Targets.push_back(h.IP + kExporterPort);
  groups.push_back(std::move(all));
  auto rules = dao::QueryRules();
  if (!rules) return rules.error();
  for (const auto& r : *rules) {
    MonitorObject g;
    for (const auto& t : r.AlertTargets) g.Targets.push_back(t.IP + kExporterPort);
    g.Labels.Group = r.AlertLabel;
    g.Labels.UserName = r.UserName;
    g.Labels.DepartmentName = r.DepartmentName;
    groups.push_back(std::move(g));
  }
  return {};
}

boost::json::value TargetsJSON(const std::vector<MonitorObject>& groups) {
  boost::json::array out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    boost::json::object o;
    if (g.Targets.empty()) {
      o["targets"] = nullptr;
    } else {
      boost::json::array t;
      t.reserve(g.Targets.size());
      for (const auto& x : g.Targets) t.emplace_back(x);
      o["targets"] = std::move(t);
    }
    o["labels"] = boost::json::object{
        {"group", g.Labels.Group}, {"userName", g.Labels.UserName}, {"departmentName", g.Labels.DepartmentName}};
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vorn::service
