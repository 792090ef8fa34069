// The registry adapter: the web-service framework's registry operations on top of the
// configuration center's naming client, and the process-wide client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/webservice.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/utils/result.hpp"

namespace vorn::config {
struct LocalConfig;
}

namespace vorn::nacosregistry {

struct RegistryOptions {
  std::vector<std::string> Addrs;  // host:port texts
  std::chrono::nanoseconds Timeout{0};
  bool Secure = false;
};

// A caller may hand ready-made parameters instead of having them derived from the record.
struct CallOptions {
  std::optional<nacos::RegisterInstanceParam> RegisterParam;
  std::optional<nacos::DeregisterInstanceParam> DeregisterParam;
};

class NacosClient final : public http::Registry {
 public:
  std::shared_ptr<nacos::ConfigClient> ConfigClient;
  std::shared_ptr<nacos::NamingClient> NamingClient;
  RegistryOptions opts;
  std::string UserName;
  std::string Password;

  vorn::Error Init(const RegistryOptions& o);
  const RegistryOptions& Options() const { return opts; }
  vorn::Error Register(http::Service& service, const http::RegisterOptions& o) override;
  vorn::Error Register(http::Service& service, const CallOptions& o);
  vorn::Error Deregister(http::Service& service) override;
  vorn::Error Deregister(http::Service& service, const CallOptions& o);
  Result<std::vector<http::Service>> GetService(const std::string& name);
  Result<std::vector<http::Service>> ListServices();
  std::string String() const override { return "nacos"; }
};

// Creates both clients from the registry options (applied to client.opts first).
vorn::Error NewNacosClient(NacosClient& client, const RegistryOptions& o);
// Creates the process-wide client from the local configuration, then installs the remote
// configuration and publishes the gateway document.
Result<std::shared_ptr<NacosClient>> NacosClientInit(const config::LocalConfig& conf);

// Host and port of a service record's first node.
Result<std::pair<std::string, uint64_t>> getNodeIPPort(const http::Service& service);

// The healthy instances of a service.
Result<std::vector<nacos::Instance>> GetInstances(NacosClient& client, const std::string& serviceName);
// "ip:port" of one healthy instance.
Result<std::string> GetOneHealthyInstance(NacosClient& client, const std::string& serviceName);

// The process-wide client; null before NacosClientInit.
std::shared_ptr<NacosClient> Nacos();
void SetNacos(std::shared_ptr<NacosClient> client);

}  // namespace vorn::nacosregistry
