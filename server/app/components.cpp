#include "server/app/components.hpp"

#include <chrono>

#include "server/nacosregistry/registry.hpp"
#include "server/utils/url.hpp"

namespace vorn::app {
namespace {

std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

service::RulesFile::Options rulesFileOptions(const config::LocalConfig& local, std::shared_ptr<metrics::Metrics> metrics) {
  service::RulesFile::Options o;
  o.Dir = local.MonitorServer.RulesDir;
  o.CommandTimeout = ms(local.MonitorServer.CommandTimeout);
  o.Mode = local.MonitorServer.Apply == "reload" ? service::RulesFile::Apply::Reload : service::RulesFile::Apply::Restart;
  o.Prometheus = utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port);
  o.Metrics = metrics;
  return o;
}

std::unique_ptr<service::Silencer> makeSilencer(const config::LocalConfig& local) {
  auto authority = utils::url::ParseBaseURL(local.Alertmanager.URL);
  if (local.Alertmanager.URL.empty() || !authority) return nullptr;  // a bad URL stops the start before
  return std::make_unique<service::Silencer>(service::Silencer::Options{*authority, local.Alertmanager.SilenceMax});
}

// The gateway's usable instances as the center lists them.
nacosregistry::InstanceCache::Source gatewaySource(global::Services& services) {
  return [&services]() -> Result<std::vector<nacos::Instance>> {
    auto nacos = services.nacos.load();
    if (!nacos) return vorn::Error("configuration center client not initialized");
    return nacosregistry::GetInstances(*nacos, service::kGatewayService);
  };
}

}  // namespace

Components::Components(global::Services& services, const config::LocalConfig& local)
    : metrics(services.metrics),
      gatewayInstances(service::kGatewayService, gatewaySource(services)),
      gateway(services, gatewayInstances, ms(local.Gateway.Timeout)),
      rulesFile(rulesFileOptions(local, services.metrics), services.workers),
      peers(services, ms(local.MonitorServer.PeerTimeout)),
      hosts(gateway),
      agents(gateway, rulesFile),
      rules(hosts, agents, rulesFile, peers, services.workers),
      silencer(makeSilencer(local)),
      alerts(hosts, silencer.get()),
      dashboard(hosts, utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port)) {}

}  // namespace vorn::app
