/*
 * Turns the local settings into options for the feature services and wires those services together
 * in one constructor. The gateway's instance list and the silencer are optional: their helpers
 * return null when the setting is off, and the parts that use them are handed that null as a raw
 * pointer. Building the instance list does not start it; the application calls Start once the
 * configuration center's client is set up.
 */
#include "server/app/components.hpp"

#include <algorithm>
#include <chrono>

#include "server/nacosregistry/registry.hpp"
#include "server/utils/url.hpp"

namespace vorn::app {
namespace {

// Cuts off any fraction: 1.5 ms becomes 1, and 0.9 ms becomes 0.
std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

rules::RulesFile::Options rulesFileOptions(const config::LocalConfig& local, std::shared_ptr<metrics::Metrics> metrics) {
  rules::RulesFile::Options o;
  o.Dir = local.MonitorServer.RulesDir;
  o.CommandTimeout = ms(local.MonitorServer.CommandTimeout);
  // Any value other than exactly "reload", an empty one included, selects Restart.
  o.Mode = local.MonitorServer.Apply == "reload" ? rules::RulesFile::Apply::Reload : rules::RulesFile::Apply::Restart;
  o.Prometheus = utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port);
  o.Metrics = metrics;
  return o;
}

std::unique_ptr<alerts::Silencer> makeSilencer(const config::LocalConfig& local, alerts::SilenceRepository& claims,
                                               const global::Clock& clock) {
  auto authority = utils::url::ParseBaseURL(local.Alertmanager.URL);
  if (local.Alertmanager.URL.empty() || !authority) return nullptr;  // a bad URL stops the start before
  alerts::Silencer::Options o;
  o.Authority = *authority;
  o.Max = local.Alertmanager.SilenceMax;
  return std::make_unique<alerts::Silencer>(o, claims, clock);
}

// The kept list of the gateway's usable instances as the center lists them, read again every
// gateway.instance_refresh; none when that is 0 (every call asks the center).
std::unique_ptr<nacosregistry::InstanceCache> makeGatewayInstances(global::Services& services,
                                                                   const config::LocalConfig& local) {
  if (local.Gateway.InstanceRefresh.count() <= 0) return nullptr;
  // Rounded up, since a cast would turn a positive period such as 300 us into 0 ms.
  const auto period = std::chrono::ceil<std::chrono::milliseconds>(local.Gateway.InstanceRefresh);
  auto source = [&services]() -> Result<std::vector<nacos::Instance>> {
    // Loaded at each read, not captured once: the application builds the components before it
    // creates this client. The captured reference requires services to outlive the cache.
    auto nacos = services.nacos.load();
    if (!nacos) return vorn::Error("configuration center client not initialized");
    return nacosregistry::GetInstances(*nacos, service::kGatewayService);
  };
  return std::make_unique<nacosregistry::InstanceCache>(service::kGatewayService, std::move(source), period);
}

// The breaker of the gateway calls; 0 settings take the defaults.
service::Breaker::Settings gatewayBreaker(const config::GatewaySettings& g) {
  service::Breaker::Settings s;
  // Capped at 1000000 before the cast, so a huge 64-bit setting cannot overflow int.
  if (g.BreakerAfter > 0) s.After = static_cast<int>(std::min<int64_t>(g.BreakerAfter, 1000000));
  if (g.BreakerOpen.count() > 0) s.First = std::chrono::ceil<std::chrono::milliseconds>(g.BreakerOpen);
  if (g.BreakerOpenMax.count() > 0) s.Longest = std::chrono::ceil<std::chrono::milliseconds>(g.BreakerOpenMax);
  return s;
}

}  // namespace

// Members are initialised in the order components.hpp declares them, whatever the order here, so a
// part must be declared after those it is built from: gatewayInstances before gateway,
// silenceClaims before silencer, silencer before alerts. Destruction runs in reverse, so the raw
// pointers stay valid while their holders live.
Components::Components(global::Services& services, const config::LocalConfig& local)
    : metrics(services.metrics),
      ruleRepo(services.pgsql),
      hostRepo(services.pgsql, *services.clock),
      dashboardRepo(services.pgsql, *services.clock),
      targets(services.pgsql),
      redis(services.redis, services.redisLockValue),
      opStates(redis, *services.clock),
      gatewayInstances(makeGatewayInstances(services, local)),
      gateway(services, gatewayInstances.get(), ms(local.Gateway.Timeout), gatewayBreaker(local.Gateway)),
      rulesFile(rulesFileOptions(local, services.metrics), ruleRepo, services.workers),
      peers(services, ms(local.MonitorServer.PeerTimeout)),
      hosts(gateway, hostRepo, opStates),
      ruleLinks(ruleRepo, rulesFile),
      agents(gateway, hostRepo, opStates, ruleLinks),
      rules(ruleRepo, hosts, agents, rulesFile, peers, services.workers),
      occurrences(services.pgsql),
      silenceClaims(services.pgsql),
      silencer(makeSilencer(local, silenceClaims, *services.clock)),
      alerts(hosts, occurrences, *services.clock, silencer.get()),
      dashboard(hosts, dashboardRepo, utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port),
                dashboard::kUpQueryTimeout) {}

}  // namespace vorn::app
