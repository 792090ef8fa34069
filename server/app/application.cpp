#include "server/app/application.hpp"

#include <malloc.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "server/app/build_info.hpp"
#include "server/app/routes.hpp"
#include "server/app/systemd_notify.hpp"
#include "server/dbmanager/dbinit.hpp"
#include "server/dbmanager/pgpool.hpp"
#include "server/dbmanager/redis.hpp"
#include "server/global/services.hpp"
#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/cidr.hpp"
#include "server/utils/command.hpp"
#include "server/utils/url.hpp"

namespace vorn::app {
namespace {

std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// How long a test's drain of the silencer's queue is waited for.
constexpr std::chrono::seconds kSilencesDrainWait{60};

}  // namespace

void Application::applyLocalSettings() {
  const auto& local = *local_;
  services_.workers.Start(static_cast<int>(local.HttpServer.Workers), static_cast<int>(local.HttpServer.RemoteWorkers),
                         static_cast<int>(local.HttpServer.MaxQueuedRequests));
  components_ = std::make_unique<Components>(services_, local);

  if (local.PsqlPool.MaxConns > 0) poolOptions_.MaxConns = static_cast<int>(local.PsqlPool.MaxConns);
  if (local.PsqlPool.ConnectTimeout.count() > 0) {
    poolOptions_.ConnectTimeout = std::chrono::duration_cast<std::chrono::seconds>(local.PsqlPool.ConnectTimeout);
  }
  if (local.PsqlPool.StatementTimeout.count() > 0) poolOptions_.StatementTimeout = ms(local.PsqlPool.StatementTimeout);
  poolOptions_.AlertCounts = local.PsqlPool.AlertCounts;
  if (local.RedisPool.MaxConns > 0) {
    redisOptions_.PoolSize = static_cast<int>(std::min<int64_t>(local.RedisPool.MaxConns, INT32_MAX));
  }
  if (local.RedisPool.WaitTimeout.count() > 0) redisOptions_.PoolTimeout = ms(local.RedisPool.WaitTimeout);
}

void Application::subscribeToConfigChanges() {
  // In this order: the logger first, so that the other sections' outcomes reach the new log.
  services_.configChanges.Subscribe([](const config::RemoteConfig& before, const config::RemoteConfig& after) {
    if (before.Log == after.Log) return vorn::Error();
    if (auto err = logger::LogInit(after)) {
      logger::Error("logger 加载更新失败: %s", err.text().c_str());
      return err;
    }
    logger::Debug("log config hot-reload success");
    return vorn::Error();
  });
  services_.configChanges.Subscribe([this](const config::RemoteConfig& before, const config::RemoteConfig& after) {
    if (before.DBServer == after.DBServer) return vorn::Error();
    if (auto err = dbmanager::DBInit(after.DBServer, poolOptions_)) {
      logger::Error("postgresql 加载更新失败: %s", err.text().c_str());
      return err;
    }
    logger::Debug("postgresql db config hot-reload success");
    return vorn::Error();
  });
  services_.configChanges.Subscribe([this](const config::RemoteConfig& before, const config::RemoteConfig& after) {
    if (before.RedisServer == after.RedisServer) return vorn::Error();
    if (auto err = dbmanager::RedisInit(after.RedisServer, redisOptions_)) {
      logger::Error("redis 加载更新失败: %s", err.text().c_str());
      return err;
    }
    logger::Debug("redis db config hot-reload success");
    return vorn::Error();
  });
}

std::vector<Readiness::Dependency> Application::readinessChecks() {
  const auto second = std::chrono::seconds(1);
  return {
      // On a connection of its own: a pool whose connections are all in use is no outage.
      {"postgres",
       [] {
         auto pool = dbmanager::PgSql();
         if (!pool) return vorn::Error("database not initialized");
         return pool->Ping();
       }},
      {"redis",
       [second] {
         auto redis = dbmanager::Redis();
         if (!redis) return vorn::Error("redis not initialized");
         return redis->Ping(second);
       }},
      {"config",
       [this] {
         auto nacos = services_.nacos.load();
         if (!services_.remoteConf.load() || !nacos) return vorn::Error("configuration not loaded");
         auto got = nacos->ConfigClient->GetConfig(nacosregistry::kRemoteDataId, nacosregistry::kDefaultGroup);
         return got ? vorn::Error() : got.error();
       }},
  };
}

void Application::repairRulesFile() {
  auto result = std::make_shared<std::promise<Result<std::string>>>();
  auto repaired = result->get_future();
  services_.workers.Post(global::Lane::RulesFile, [this, result] {
    try {
      result->set_value(components_->rulesFile.RepairFromDatabase());
    } catch (const std::exception& e) {
      result->set_value(vorn::Error(e.what()));
    }
  });
  // Each step of a rebuild (copies, the two checks, the apply, a restore) ends within the command
  // time limit; past them all the service serves meanwhile, and rule changes wait their turn.
  auto limit = ms(local_->MonitorServer.CommandTimeout);
  if (limit.count() <= 0) limit = utils::kDefaultCommandTimeout;
  if (repaired.wait_for(limit * 6 + std::chrono::seconds(30)) != std::future_status::ready) {
    logger::Error("rules file check against the stored rules still running; serving meanwhile");
    return;
  }
  auto what = repaired.get();
  if (!what) {
    logger::Error("rules file not repaired from the stored rules: %s", what.error().text().c_str());
  } else if (what->empty()) {
    logger::Debug("rules file matches the stored rules");
  } else {
    logger::Warn("rules file repaired from the stored rules: %s", what->c_str());
  }
}

void Application::addTestControl(http::Router& router) {
  // Each answers 200 "ok" when the run succeeded, else 500 with the error's text.
  auto answer = [](http::Context& ctx, const vorn::Error& err) {
    if (err) return ctx.String(500, err.text());
    ctx.String(200, "ok");
  };
  router.POST("/_test/alert-pull", [this, answer](http::Context& ctx) { answer(ctx, alertPull_->RunOnce()); },
              global::Lane::Remote);
  // Every silencer task queued now tried once (answered 200 also when there is no silencer).
  router.POST("/_test/silences-drain", [this, answer](http::Context& ctx) {
    auto* silencer = components_->silencer.get();
    const bool done = !silencer || silencer->Drain(kSilencesDrainWait);
    answer(ctx, done ? vorn::Error() : vorn::Error("the silencer's queue is not drained yet"));
  }, global::Lane::Remote);
  router.POST("/_test/rules-rebuild", [this, answer](http::Context& ctx) {
    auto finish = ctx.Defer();
    components_->rulesFile.RequestRebuild([finish, answer](const vorn::Error& err) {
      finish([err, answer](http::Context& c) { answer(c, err); });
    });
  });
  // The requests read and not yet answered besides this one: a test knows its request is in
  // the service's hands without sleeping.
  router.GET("/_test/in-flight",
             [this](http::Context& ctx) { ctx.String(200, std::to_string(web_->ActiveRequests() - 1)); },
             global::Lane::Inline);
  // One round of the configuration watch: a changed remote document is applied before the answer.
  router.POST("/_test/config-check",
              [this, answer](http::Context& ctx) { answer(ctx, nacos_->ConfigClient->CheckNow()); },
              global::Lane::Remote);
}

int Application::Run() {
  if (int status = configure()) return status;
  if (int status = openStores()) return status;
  if (int status = startAlertPull()) return status;
  return serve();
}

int Application::configure() {
  // 1. Local configuration.
  auto local = std::make_shared<config::LocalConfig>();
  if (auto err = config::load("./config.yaml", *local)) {
    logger::Stdout("failed to load configure, exit.. " + err.text() + "\n");
    return 255;
  }
  // The settings a parse accepts but the service cannot run with, before anything is built
  // from them or any connection is made: the start ends with status 1, naming the key on
  // standard error and in the log (standard error too, until the remote log section is read).
  if (auto err = config::CheckSettings(*local)) {
    logger::Stderr("refused setting " + err.text());
    logger::Error("refused setting %s", err.text().c_str());
    return 1;
  }
  local_ = local;
  config::SetLocalConf(local_);
  applyLocalSettings();
  subscribeToConfigChanges();

  // 2. Configuration center: remote document, its listener, the gateway document.
  auto nacos = nacosregistry::NacosClientInit(*local_);
  if (!nacos) {
    logger::Error("nacos init failed,exit...:%s", nacos.error().text().c_str());
    return 255;
  }
  nacos_ = *nacos;

  // 3. Logger.
  if (auto err = logger::LogInit(*config::RemoteConf())) {
    logger::Stdout("logger init failed, please check the config file: " + err.text());
    return 255;
  }

  // With a kept list, the gateway's instances are read from the center from now on in the background.
  if (auto* instances = components_->gatewayInstances.get()) instances->Start();
  return 0;
}

int Application::openStores() {
  // 4. PostgreSQL: pool, tables, indexes.
  if (auto err = dbmanager::DBInit(config::RemoteConf()->DBServer, poolOptions_)) {
    logger::Error("db init failed, please check the config file: %s", err.text().c_str());
    return 255;
  }

  // 5. Redis.
  if (auto err = dbmanager::RedisInit(config::RemoteConf()->RedisServer, redisOptions_)) {
    logger::Error("redis db init failed, please check the config file: %s", err.text().c_str());
    return 255;
  }

  services_.metrics->BuildInfo(BuildVersion(), BuildRevision());
  services_.metrics->WatchPool([] {
    auto pool = dbmanager::PgSql();
    if (!pool) return metrics::Metrics::PoolState{};
    const int idle = pool->Idle();
    return metrics::Metrics::PoolState{idle, std::max(0, pool->Open() - idle)};
  });
  return 0;
}

int Application::startAlertPull() {
  // 6. The first alert pull, then the pull loop.
  // With Alertmanager, an occurrence's end expires its silence there.
  // At start and after each cycle the silences are compared with the database.
  alerts::AlertPullLoop::Options pull;
  pull.Prometheus = utils::url::JoinHostPort(local_->MonitorServer.IP, local_->MonitorServer.Port);
  pull.Period = local_->MonitorServer.PullPeriod;
  pull.Restarted = [this] { return components_->rulesFile.TakeRestart(); };
  pull.Metrics = services_.metrics;
  if (auto* silencer = components_->silencer.get()) {
    pull.Ended = [silencer](std::vector<alerts::OccurrenceKey> keys) { silencer->Ended(std::move(keys)); };
    pull.Cycled = [silencer] { silencer->Sweep(); };
  }
  alertPull_ = std::make_unique<alerts::AlertPullLoop>(std::move(pull), components_->occurrences, *services_.clock);
  if (auto err = alertPull_->PullAlert()) {
    logger::Error("pull zelta-monitor alerts failed, please check the code: %s", err.text().c_str());
    return 255;
  }

  // The stored rules are the truth: a file left by a change cut short between its write and the
  // database (a crash, a kill) is rebuilt from them before serving. After the first pull, which
  // needs Prometheus up, since a repair restarts it.
  repairRulesFile();
  return 0;
}

int Application::serve() {
  // 7. Router and web service.
  auto router = InitRouters(*local_, *components_);
  if (local_->TestControl == "true") addTestControl(*router);
  readiness_ = std::make_unique<Readiness>(readinessChecks());
  auto allow = utils::CidrList::Parse(local_->HttpServer.MetricsAllow.value_or(utils::LoopbackRanges()));
  AddOperatorRoutes(*router, *readiness_, *services_.metrics, allow ? *allow : utils::CidrList());
  // Once serving, what the start-up freed goes back to the system (the allocator keeps up to
  // its trim threshold otherwise, set high in main for the large answers).
  auto serving = [] {
    NotifyReady();
    ::malloc_trim(0);
  };
  // At the stop signal the silencer stops taking work, in the background: what it leaves
  // undone is picked up from the database at the next start. A call under way ends within its
  // time-out, which the exit waits for only within the shutdown bound.
  auto silencerStopped = std::make_shared<std::promise<void>>();
  auto silencerDone = silencerStopped->get_future();
  std::optional<std::chrono::steady_clock::time_point> stopSignal;
  auto stopping = [&stopSignal, silencer = components_->silencer.get(), silencerStopped] {
    NotifyStopping();
    stopSignal = std::chrono::steady_clock::now();
    if (!silencer) return silencerStopped->set_value();
    std::thread([silencer, silencerStopped] {
      silencer->Stop();
      silencerStopped->set_value();
    }).detach();
  };
  web_ = HttpServiceInit(nacos_.get(), std::move(router), serving, stopping, services_.metrics);

  // 8. Serve until a termination signal. A run that never served (listening or the
  // registration failed) ends with status 1, so that a service manager starts it again.
  auto err = web_->Run();
  if (stopSignal) silencerDone.wait_until(*stopSignal + web_->ShutdownTimeout());
  if (auto* instances = components_->gatewayInstances.get()) instances->Stop();
  if (err) {
    logger::Error("%s", err.text().c_str());
    if (!web_->Served()) return 1;
  }
  return 0;
}

}  // namespace vorn::app
