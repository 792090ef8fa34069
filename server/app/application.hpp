// The application: it owns the service's parts and their lifetime, and starts them in order.
#pragma once

#include <memory>

#include "server/app/components.hpp"
#include "server/app/health.hpp"
#include "server/config/config.hpp"
#include "server/dbmanager/pgpool.hpp"
#include "server/dbmanager/redis_client.hpp"
#include "server/global/services.hpp"
#include "server/features/alerts/alertpull.hpp"
#include "server/http/router.hpp"
#include "server/http/webservice.hpp"
#include "server/nacosregistry/registry.hpp"

namespace vorn::app {

class Application {
 public:
  Application() : services_(global::Shared()) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the start-up in order and then serves until a termination signal. Returns the exit
  // status: 255 for a failed start-up step, 1 for a run that never served (listening or the
  // registration failed), 0 after a clean stop.
  int Run();

 private:
  // The start-up's steps, in order; each returns 0 to go on, else the exit status.
  // The local settings, the configuration center and the remote document, the logger.
  int configure();
  // The database and Redis.
  int openStores();
  // The first alert pull and the pull loop, then the rules file checked against the stored rules.
  int startAlertPull();
  // The routes and the web service, until a termination signal; the run's exit status.
  int serve();
  // Sizes the worker lanes and the pool, and builds the feature services, from the local settings.
  void applyLocalSettings();
  // The components that follow the remote document's sections, in the order they re-initialise.
  void subscribeToConfigChanges();
  // The dependencies /readyz checks.
  std::vector<Readiness::Dependency> readinessChecks();
  // The rules file rebuilt from the stored rules when their rules differ, on the rules-file lane.
  void repairRulesFile();
  // Routes that let a test run an alert pull, a rules rebuild, the silencer's queue or a
  // configuration check now, or see how many requests are in flight (only with test_control).
  void addTestControl(http::Router& router);

  global::Services& services_;
  dbmanager::PgPoolOptions poolOptions_;
  dbmanager::RedisOptions redisOptions_;
  std::shared_ptr<const config::LocalConfig> local_;
  std::shared_ptr<nacosregistry::NacosClient> nacos_;
  std::unique_ptr<Components> components_;
  std::unique_ptr<Readiness> readiness_;
  std::unique_ptr<alerts::AlertPullLoop> alertPull_;
  std::unique_ptr<http::WebService> web_;
};

}  // namespace vorn::app
