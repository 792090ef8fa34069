// The feature services, built once by the application from the local settings and the shared
// Services, each handed what it uses through its constructor.
#pragma once

#include "server/config/config.hpp"
#include "server/features/alerts/alerts.hpp"
#include "server/features/alerts/occurrence_repository.hpp"
#include "server/features/alerts/silence_repository.hpp"
#include "server/features/alerts/silences.hpp"
#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/features/dashboard/overview.hpp"
#include "server/features/hosts/agent.hpp"
#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/features/prometheus/targets_repository.hpp"
#include "server/features/rules/host_links.hpp"
#include "server/features/rules/peers.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rules.hpp"
#include "server/features/rules/rulesfile.hpp"
#include "server/gateway/gateway.hpp"
#include "server/global/services.hpp"
#include "server/nacosregistry/instance_cache.hpp"

namespace vorn::app {

struct Components {
  Components(global::Services& services, const config::LocalConfig& local);
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  std::shared_ptr<metrics::Metrics> metrics;
  // The features' data, over the current pool.
  rules::RuleRepository ruleRepo;
  hosts::HostRepository hostRepo;
  dashboard::DashboardRepository dashboardRepo;
  promside::TargetsRepository targets;
  dbmanager::RedisStore redis;
  hosts::opstate::OpStates opStates;
  // Only with gateway.instance_refresh set: the gateway's instances, read from the center in the
  // background once started.
  std::unique_ptr<nacosregistry::InstanceCache> gatewayInstances;
  service::Gateway gateway;
  rules::RulesFile rulesFile;
  rules::Peers peers;
  hosts::HostService hosts;
  rules::HostLinks ruleLinks;
  hosts::AgentService agents;
  rules::RuleService rules;
  alerts::OccurrenceRepository occurrences;
  alerts::SilenceRepository silenceClaims;
  // Only with alertmanager.url set.
  std::unique_ptr<alerts::Silencer> silencer;
  alerts::AlertService alerts;
  dashboard::DashboardService dashboard;
};

}  // namespace vorn::app
