// The naming client: this instance registered and deregistered, and the instances of other
// services listed and chosen by weight.
#include "server/nacosregistry/nacos_client.hpp"

#include "server/model/fieldtable.hpp"
#include "server/nacosregistry/instance_choice.hpp"
#include "server/nacosregistry/nacos_answers.hpp"
#include "server/nacosregistry/nacos_transport.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::nacos {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string groupedName(const std::string& group, const std::string& service) {
  return (group.empty() ? "DEFAULT_GROUP" : group) + "@@" + service;
}

std::string joinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const auto& c : clusters) out += (out.empty() ? "" : ",") + c;
  return out;
}

}  // namespace

std::string MetadataJSON(const std::map<std::string, std::string>& metadata) {
  return utils::MarshalJSON(model::fields::enc(metadata));
}

NamingClient::NamingClient(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

Result<bool> NamingClient::RegisterInstance(const RegisterInstanceParam& p) {
  if (p.ServiceName.empty()) return vorn::Error("serviceName cannot be empty!");
  char weight[32];
  std::snprintf(weight, sizeof weight, "%g", p.Weight);
  http::Params params{{"serviceName", groupedName(p.GroupName, p.ServiceName)},
                      {"groupName", p.GroupName.empty() ? "DEFAULT_GROUP" : p.GroupName},
                      {"clusterName", p.ClusterName.empty() ? "DEFAULT" : p.ClusterName},
                      {"ip", p.Ip},
                      {"port", std::to_string(p.Port)},
                      {"weight", weight},
                      {"enable", boolText(p.Enable)},
                      {"enabled", boolText(p.Enable)},
                      {"healthy", boolText(p.Healthy)},
                      {"ephemeral", boolText(p.Ephemeral)},
                      {"metadata", MetadataJSON(p.Metadata)}};
  auto res = t_->Call("POST", "/v1/ns/instance", params);
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("register instance", *res);
  return true;
}

Result<bool> NamingClient::DeregisterInstance(const DeregisterInstanceParam& p) {
  http::Params params{{"serviceName", groupedName(p.GroupName, p.ServiceName)},
                      {"groupName", p.GroupName.empty() ? "DEFAULT_GROUP" : p.GroupName},
                      {"clusterName", p.Cluster.empty() ? "DEFAULT" : p.Cluster},
                      {"ip", p.Ip},
                      {"port", std::to_string(p.Port)},
                      {"ephemeral", boolText(p.Ephemeral)}};
  auto res = t_->Call("DELETE", "/v1/ns/instance", params);
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("deregister instance", *res);
  return true;
}

Result<std::vector<Instance>> NamingClient::GetService(const std::string& serviceName,
                                                       const std::vector<std::string>& clusters,
                                                       const std::string& group) {
  auto res = t_->Call("GET", "/v1/ns/instance/list",
                      {{"serviceName", groupedName(group, serviceName)},
                       {"groupName", group.empty() ? "DEFAULT_GROUP" : group},
                       {"clusters", joinClusters(clusters)},
                       {"healthyOnly", "false"}});
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("get service " + serviceName, *res);
  return ReadInstanceList(res->Body);
}

Result<ServiceList> NamingClient::GetAllServicesInfo(const std::string& nameSpace, const std::string& group,
                                                     uint32_t pageNo, uint32_t pageSize) {
  http::Params params{{"pageNo", std::to_string(pageNo == 0 ? 1 : pageNo)},
                      {"pageSize", std::to_string(pageSize == 0 ? 10 : pageSize)},
                      {"groupName", group.empty() ? "DEFAULT_GROUP" : group}};
  if (!nameSpace.empty()) params.emplace_back("namespaceId", nameSpace);
  auto res = t_->Call("GET", "/v1/ns/service/list", params);
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("list services", *res);
  return ReadServiceList(res->Body);
}

Result<std::vector<Instance>> NamingClient::SelectInstances(const std::string& serviceName, const std::string& group,
                                                            const std::vector<std::string>& clusters,
                                                            bool healthyOnly) {
  auto res = t_->Call("GET", "/v1/ns/instance/list",
                      {{"serviceName", groupedName(group, serviceName)},
                       {"groupName", group.empty() ? "DEFAULT_GROUP" : group},
                       {"clusters", joinClusters(clusters)},
                       {"healthyOnly", boolText(healthyOnly)}});
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("select instances " + serviceName, *res);
  auto all = ReadInstanceList(res->Body);
  if (!all) return all.error();
  std::vector<Instance> out;
  for (auto& in : *all)
    if (in.Enabled && in.Weight > 0 && (!healthyOnly || in.Healthy)) out.push_back(std::move(in));
  if (out.empty()) return vorn::Error("instance list is empty!");
  return out;
}

Result<Instance> NamingClient::SelectOneHealthyInstance(const std::string& serviceName, const std::string& group,
                                                        const std::vector<std::string>& clusters) {
  auto list = SelectInstances(serviceName, group, clusters, true);
  if (!list) return list.error();
  auto weightOf = [](const Instance& in) { return in.Weight; };
  const double draw = nacosregistry::RandomBelow(nacosregistry::TotalWeight(*list, weightOf));
  return (*list)[nacosregistry::PickByWeight(*list, weightOf, draw)];
}

}  // namespace vorn::nacos
