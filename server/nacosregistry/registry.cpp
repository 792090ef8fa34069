#include "server/nacosregistry/registry.hpp"

#include "server/global/services.hpp"

#include <atomic>

#include "server/config/config.hpp"
#include "server/nacosregistry/permission.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacosregistry {
namespace {


bool parseUnsigned(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::shared_ptr<NacosClient> Nacos() { return global::Shared().nacos.load(); }
void SetNacos(std::shared_ptr<NacosClient> client) { global::Shared().nacos.store(std::move(client)); }

vorn::Error NewNacosClient(NacosClient& client, const RegistryOptions& o) {
  client.opts = o;
  nacos::ClientConfig cc;  // the client's defaults, its call time-out among them
  if (client.opts.Timeout.count() == 0) client.opts.Timeout = cc.Timeout;
  cc.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(client.opts.Timeout);
  cc.Username = client.UserName;
  cc.Password = client.Password;

  std::vector<nacos::ServerConfig> servers;
  for (const auto& addr : client.opts.Addrs) {
    auto hp = utils::url::SplitHostPort(addr);
    if (hp && !hp->HasPort) {
      servers.push_back({addr, 8848, "/nacos"});
      continue;
    }
    uint64_t p = 0;
    if (!hp || !parseUnsigned(hp->Port, p)) continue;
    servers.push_back({hp->Host, p, "/nacos"});
  }
  auto t = nacos::NewTransport(std::move(servers), cc);
  if (!t) return t.error();
  client.NamingClient = std::make_shared<nacos::NamingClient>(*t);
  client.ConfigClient = std::make_shared<nacos::ConfigClient>(*t);
  return {};
}

vorn::Error NacosClient::Init(const RegistryOptions& o) { return NewNacosClient(*this, o); }

Result<std::pair<std::string, uint64_t>> getNodeIPPort(const http::Service& service) {
  if (service.Nodes.empty()) return vorn::Error("you must deregister at least one node");
  const auto& addr = service.Nodes[0].Address;
  auto hp = utils::url::SplitHostPort(addr);
  if (!hp) return hp.error();
  if (!hp->HasPort) return vorn::Error("address " + addr + ": missing port in address");
  auto p = utils::ParseInt(hp->Port);
  if (!p) return vorn::Error(utils::Sprintf("strconv.Atoi: parsing \"%s\": invalid syntax", hp->Port.c_str()));
  return std::make_pair(hp->Host, static_cast<uint64_t>(*p));
}

vorn::Error NacosClient::Register(http::Service& service, const http::RegisterOptions&) {
  return Register(service, CallOptions{});
}

vorn::Error NacosClient::Register(http::Service& service, const CallOptions& o) {
  nacos::RegisterInstanceParam param;
  if (o.RegisterParam) {
    param = *o.RegisterParam;
  } else {
    auto hp = getNodeIPPort(service);
    if (!hp) return hp.error();
    service.Nodes[0].Metadata["version"] = service.Version;
    param.Ip = hp->first;
    param.Port = hp->second;
    param.Weight = 1.0;
    param.Enable = true;
    param.Healthy = true;
    param.Metadata = service.Nodes[0].Metadata;
    param.ServiceName = service.Name;
    param.Ephemeral = false;  // persistent: listed until deregistered
  }
  auto res = NamingClient->RegisterInstance(param);
  return res ? vorn::Error() : res.error();
}

vorn::Error NacosClient::Deregister(http::Service& service) { return Deregister(service, CallOptions{}); }

vorn::Error NacosClient::Deregister(http::Service& service, const CallOptions& o) {
  nacos::DeregisterInstanceParam param;
  if (o.DeregisterParam) {
    param = *o.DeregisterParam;
  } else {
    auto hp = getNodeIPPort(service);
    if (!hp) return hp.error();
    param.Ip = hp->first;
    param.Port = hp->second;
    param.ServiceName = service.Name;
    param.Ephemeral = false;
  }
  auto res = NamingClient->DeregisterInstance(param);
  return res ? vorn::Error() : res.error();
}

Result<std::vector<http::Service>> NacosClient::GetService(const std::string& name) {
  auto list = NamingClient->GetService(name, {}, "");
  if (!list) return list.error();
  std::vector<http::Service> out;
  for (const auto& in : *list) {
    http::Service s;
    s.Name = in.ServiceName;
    if (auto it = in.Metadata.find("version"); it != in.Metadata.end()) s.Version = it->second;
    s.Metadata = in.Metadata;
    s.Nodes.push_back(http::Node{in.InstanceId, utils::url::JoinHostPort(in.Ip, std::to_string(in.Port)), in.Metadata});
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<http::Service>> NacosClient::ListServices() {
  auto first = NamingClient->GetAllServicesInfo("", "", 0, 0);
  if (!first) return first.error();
  auto all = NamingClient->GetAllServicesInfo("", "", 1, static_cast<uint32_t>(std::max<int64_t>(first->Count, 1)));
  if (!all) return all.error();
  std::vector<http::Service> out;
  for (const auto& name : all->Doms) out.push_back(http::Service{name, "", {}, {}});
  return out;
}

Result<std::vector<nacos::Instance>> GetInstances(NacosClient& client, const std::string& serviceName) {
  auto list = client.NamingClient->SelectInstances(serviceName, "", {}, true);
  if (!list) return list.error();
  return std::move(*list);
}

Result<std::string> GetOneHealthyInstance(NacosClient& client, const std::string& serviceName) {
  auto in = client.NamingClient->SelectOneHealthyInstance(serviceName, "", {});
  if (!in) return in.error();
  return utils::url::JoinHostPort(in->Ip, std::to_string(in->Port));
}

Result<std::shared_ptr<NacosClient>> NacosClientInit(const config::LocalConfig& conf) {
  auto client = std::make_shared<NacosClient>();
  client->UserName = conf.NacosServer.UserName;
  client->Password = conf.NacosServer.Password;
  SetNacos(client);
  RegistryOptions o;
  o.Addrs.push_back(utils::url::JoinHostPort(conf.NacosServer.IP, conf.NacosServer.Port));
  if (auto err = NewNacosClient(*client, o)) return err;
  if (auto err = PublishServerConfig(*client)) return err;
  if (auto err = PublishPermissionConfig(*client)) return err;
  return client;
}

}  // namespace vorn::nacosregistry
