// vorn-plugin-monitor: the monitoring back end of the host-management platform.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "server/app/routes.hpp"
#include "server/config/config.hpp"
#include "server/dao/dao.hpp"
#include "server/dbmanager/dbinit.hpp"
#include "server/dbmanager/redis.hpp"
#include "server/features/alerts/alertpull.hpp"
#include "server/features/rules/peers.hpp"
#include "server/features/terminal/terminal.hpp"
#include "server/gateway/gateway.hpp"
#include "server/global/global.hpp"
#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/command.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VORN_LEAK_CHECK_AT_EXIT 1
#endif
#endif

namespace {

[[noreturn]] void finish(int status) {
  // Nothing is closed explicitly: background threads may still be working.
#ifdef VORN_LEAK_CHECK_AT_EXIT
  // The sanitized build reports what is unreachable by now (when leak detection is on), since
  // _exit skips the check the sanitizer would run at exit.
  __lsan_do_recoverable_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main() {
  using namespace vorn;
  ::signal(SIGPIPE, SIG_IGN);
  // Client connections, kept upstream connections, the database and Redis all take
  // descriptors: the soft limit goes up to the hard one.
  {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  // Few malloc arenas for many threads: a smaller resident set, and large answers reuse their
  // memory instead of being mapped and unmapped per request.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);

  // 1. Local configuration.
  auto local = std::make_shared<config::LocalConfig>();
  if (auto err = config::load("./config.yaml", *local)) {
    logger::Stdout("failed to load configure, exit.. " + err.text() + "\n");
    finish(255);
  }
  config::SetLocalConf(local);
  global::InitWorkers(static_cast<int>(local->HttpServer.Workers), static_cast<int>(local->HttpServer.RemoteWorkers),
                      static_cast<int>(local->HttpServer.MaxQueuedRequests));
  {
    webterminal::Settings terminal;
    terminal.AllowedOrigins = local->WebTerminal.AllowedOrigins;
    if (!local->WebTerminal.KnownHosts.empty()) terminal.KnownHosts = local->WebTerminal.KnownHosts;
    if (local->WebTerminal.LoginTimeout.count() > 0) {
      terminal.LoginTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(local->WebTerminal.LoginTimeout);
    }
    webterminal::SetSettings(terminal);
  }
  service::SetPeerTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(local->MonitorServer.PeerTimeout));
  service::SetGatewayTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(local->Gateway.Timeout));
  utils::SetDefaultCommandTimeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(local->MonitorServer.CommandTimeout));
  {
    dbmanager::PgPoolOptions pool;
    if (local->PsqlPool.MaxConns > 0) pool.MaxConns = static_cast<int>(local->PsqlPool.MaxConns);
    if (local->PsqlPool.ConnectTimeout.count() > 0)
      pool.ConnectTimeout = std::chrono::duration_cast<std::chrono::seconds>(local->PsqlPool.ConnectTimeout);
    dbmanager::SetPgPoolOptions(pool);
    // Repository objects follow every newly published pool.
    dbmanager::OnPgSqlChanged(&dao::InitDAOs);
    nacosregistry::SetDBReload([](const config::RemoteConfig& c) { return dbmanager::DBInit(c.DBServer); });
    nacosregistry::SetRedisReload([](const config::RemoteConfig& c) { return dbmanager::RedisInit(c.RedisServer); });
  }

  // 2. Configuration center: remote document, its listener, the gateway document.
  auto nacos = nacosregistry::NacosClientInit(*local);
  if (!nacos) {
    logger::Error("nacos init failed,exit...:%s", nacos.error().text().c_str());
    finish(255);
  }

  // 3. Logger.
  if (auto err = logger::LogInit(*config::RemoteConf())) {
    logger::Stdout("logger init failed, please check the config file: " + err.text());
    finish(255);
  }

  // 4. PostgreSQL: pool, tables, indexes.
  if (auto err = dbmanager::DBInit(config::RemoteConf()->DBServer)) {
    logger::Error("db init failed, please check the config file: %s", err.text().c_str());
    finish(255);
  }

  // 5. Redis.
  if (auto err = dbmanager::RedisInit(config::RemoteConf()->RedisServer)) {
    logger::Error("redis db init failed, please check the config file: %s", err.text().c_str());
    finish(255);
  }

  // 6. The first alert pull, then the pull loop.
  if (auto err = service::PullAlert()) {
    logger::Error("pull zelta-monitor alerts failed, please check the code: %s", err.text().c_str());
    finish(255);
  }

  // 7. Router and web service.
  auto service = app::HttpServiceInit(nacos->get());

  // 8. Serve until a termination signal. A run that never served (listening or the
  // registration failed) ends with status 1, so that a service manager starts it again.
  if (auto err = service->Run()) {
    logger::Error("%s", err.text().c_str());
    if (!service->Served()) finish(1);
  }
  finish(0);
}
