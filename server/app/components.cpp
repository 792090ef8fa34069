#include "server/app/components.hpp"

#include <chrono>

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

}  // namespace

Components::Components(global::Services& services, const config::LocalConfig& local)
    : metrics(services.metrics),
      gateway(services, ms(local.Gateway.Timeout)),
      rulesFile(rulesFileOptions(local, services.metrics), services.workers),
      peers(services, ms(local.MonitorServer.PeerTimeout)),
      hosts(gateway),
      agents(gateway, rulesFile),
      rules(hosts, agents, rulesFile, peers, services.workers),
      alerts(hosts),
      dashboard(hosts, utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port)) {}

}  // namespace vorn::app
