/*
 * Wires the HTTP side of the service together: one part builds the router over the feature
 * services, another wraps a router in a web service with an address and limits. Each plain route
 * pairs a path with a free function and a service reference, and names a lane when its handler may
 * wait on something remote. Configuration reaches the router as an argument, while the web service
 * reads the shared snapshots, so these have to be set before it is built for their values to
 * count.
 */
#include "server/app/routes.hpp"

#include <algorithm>
#include <utility>
#include <thread>

#include "server/app/components.hpp"
#include "server/config/config.hpp"
#include "server/features/alerts/alert_handlers.hpp"
#include "server/features/dashboard/dashboard_handlers.hpp"
#include "server/features/hosts/host_handlers.hpp"
#include "server/features/prometheus/prometheus_handlers.hpp"
#include "server/features/rules/rule_handlers.hpp"
#include "server/features/terminal/terminal_handlers.hpp"
#include "server/global/global.hpp"
#include "server/http/middleware.hpp"
#include "server/logger/logger.hpp"
#include "server/utils/command.hpp"
#include "server/utils/url.hpp"

namespace vorn::app {
using namespace vorn::http;

// Starts from the defaults of Settings and overrides only what the configuration gives: an empty
// KnownHosts or a login time-out of zero or less leaves the default in force. AllowedOrigins is
// copied even when empty.
terminal::Settings TerminalSettings(const config::LocalConfig& local) {
  terminal::Settings settings;
  settings.AllowedOrigins = local.WebTerminal.AllowedOrigins;
  if (!local.WebTerminal.KnownHosts.empty()) settings.KnownHosts = local.WebTerminal.KnownHosts;
  if (local.WebTerminal.LoginTimeout.count() > 0) {
    settings.LoginTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(local.WebTerminal.LoginTimeout);
  }
  // Rounded up: a limit under a millisecond must not become 0, which means none.
  if (const auto& idle = local.WebTerminal.IdleTimeout) {
    // An unset idle time-out keeps the default, while an explicit 0 is passed on as 0; 300 µs
    // becomes 1 ms.
    settings.IdleTimeout = std::chrono::ceil<std::chrono::milliseconds>(*idle);
  }
  return settings;
}

namespace {

// A handler bound to the service it calls.
template <class Service>
Handler with(Service& service, void (*handler)(Service&, Context&)) {
  // Only a reference to the service is kept, so the service must outlive the router that holds the
  // handler.
  return [&service, handler](Context& ctx) { handler(service, ctx); };
}

}  // namespace

std::shared_ptr<Router> InitRouters(const config::LocalConfig& local, Components& c) {
  auto r = std::make_shared<Router>();
  r->Use(Recovery);
  r->Use(RequestLog);
  const std::string api = kApiPrefix;
  const std::string prometheus = utils::url::JoinHostPort(local.MonitorServer.IP, local.MonitorServer.Port);
  r->Proxy("GET", api + "/monitor/query", promside::Query(prometheus));
  r->Proxy("GET", api + "/monitor/query_range", promside::QueryRange(prometheus));
  // Handlers that call the gateway, other instances or Prometheus run on the Remote lane;
  // those that need only the database and Redis keep the Local lane to themselves, so that a
  // hanging dependency never delays them (Prometheus polls /monitor/targets).
  const auto remote = global::Lane::Remote;
  // The helper above deduces Service from both of its arguments, so a handler taking a const
  // service needs a const reference; with a mutable one the two deductions would disagree and the
  // call would not compile.
  const hosts::HostService& hosts = c.hosts;
  const hosts::AgentService& agents = c.agents;
  const alerts::AlertService& alerts = c.alerts;
  const dashboard::DashboardService& dashboard = c.dashboard;
  r->GET(api + "/monitor/targets", with(std::as_const(c.targets), promside::Targets));
  r->POST(api + "/removeAgents", with(agents, hosts::RemoveAgents));
  r->GET(api + "/hosts/lists", with(hosts, hosts::MonitorHostLists), remote);
  r->GET(api + "/hosts/notInstalled", with(hosts, hosts::NotInstalledMonitorHostList), remote);
  r->POST(api + "/hosts/scriptResult", with(agents, hosts::ScriptResult), remote);
  r->GET(api + "/hosts/batches", with(hosts, hosts::GetBatches), remote);
  r->GET(api + "/hosts/batchIps", with(hosts, hosts::GetBatchHostsBybatchId), remote);
  r->POST(api + "/agent/register", with(agents, hosts::MonitorAgentInstall), remote);
  r->POST(api + "/agent/remove", with(agents, hosts::MonitorAgentRemove), remote);
  r->POST(api + "/agent/testRemove", with(agents, hosts::CanRemove));
  r->POST(api + "/agent/update", with(agents, hosts::MonitorAgentUpdate), remote);
  // Metrics is no part of the configuration, so it is added to the settings before they are moved
  // into the handler.
  auto terminalSettings = TerminalSettings(local);
  terminalSettings.Metrics = c.metrics;
  r->WebSocket(api + "/webterminal", terminal::WebTerminal(std::move(terminalSettings)));
  // This path is registered twice: GET leads to NoticeToUpdateRule on the Local lane, POST to
  // UpdateRule on the Remote lane.
  r->GET(api + "/alert/update", with(c.rules, rules::NoticeToUpdateRule));
  r->GET(api + "/alert/query", with(c.rules, rules::QuerySearchRules), remote);
  r->POST(api + "/alert/add", with(c.rules, rules::AddRuleHandler), remote);
  r->POST(api + "/alert/update", with(c.rules, rules::UpdateRule), remote);
  r->GET(api + "/alert/delete", with(c.rules, rules::DeleteRuleList), remote);
  r->GET(api + "/alert/metrics", with(c.rules, rules::GetMonitorMetricsAndAlertLevel));
  r->GET(api + "/alert/list", with(alerts, alerts::QuerySearchAlerts), remote);
  r->POST(api + "/alert/updateState", with(alerts, alerts::UpdateHandleState));
  r->GET(api + "/alert/states", with(alerts, alerts::QueryHandleStateCounts), remote);
  r->GET(api + "/overview/count", with(dashboard, dashboard::IndicatorCount), remote);
  r->GET(api + "/overview/pie", with(dashboard, dashboard::PieCount), remote);
  r->GET(api + "/overview/line", with(dashboard, dashboard::LineChartCount), remote);
  r->GET(api + "/overview/alert_count", with(dashboard, dashboard::AlertListCount), remote);
  r->GET(api + "/overview/handle_times", with(dashboard, dashboard::HandleTimes), remote);
  return r;
}

std::unique_ptr<WebService> HttpServiceInit(Registry* registry, std::shared_ptr<Router> router,
                                            std::function<void()> onServing, std::function<void()> onStopSignal,
                                            std::shared_ptr<metrics::Metrics> metrics) {
  // Either snapshot can be null, hence the checks below; without a local configuration the port is
  // empty and the limits keep their defaults.
  auto local = config::LocalConf();
  auto remote = config::RemoteConf();
  const std::string port = local ? local->HttpServer.Port : std::string();
  std::string address;
  if (local && !local->HttpServer.IP.empty()) {
    address = utils::url::JoinHostPort(local->HttpServer.IP, port);
  } else {
    // No IP is configured: the first interface found gives the address, and localhost stands in
    // when the lookup fails or finds none, so start-up goes on with the error logged.
    auto ifaces = utils::GetNetInterface();
    if (!ifaces) {
      logger::Error("获取本机ip失败:%s", ifaces.error().text().c_str());
      address = utils::url::JoinHostPort("localhost", port);
    } else if (ifaces->empty()) {
      logger::Error("获取本机ip失败:%s", "no physical network interface found");
      address = utils::url::JoinHostPort("localhost", port);
    } else {
      address = utils::url::JoinHostPort((*ifaces)[0].Ipv4, port);
    }
  }
  global::SetLocalHost(address);

  WebServiceOptions opts;
  opts.Name = remote ? remote->HttpServer.ServerName : std::string();
  opts.Address = address;
  opts.Handler = std::move(router);
  opts.Registry = registry;
  opts.OnServing = std::move(onServing);
  opts.Metrics = std::move(metrics);
  opts.OnStopSignal = std::move(onStopSignal);
  // One I/O thread per two cores (at most four): the proxy's exchanges run on them, while
  // Prometheus on the same host, the workers and the database want the other cores. On two
  // cores a second I/O thread only adds hand-overs between threads.
  opts.IOThreads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2)));
  // A configured count replaces the computed one and is not held to the limit of four.
  if (local && local->HttpServer.IOThreads > 0) opts.IOThreads = static_cast<int>(local->HttpServer.IOThreads);
  if (local) {
    const auto& h = local->HttpServer;
    auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
    // From here on only a positive value overrides; 0 or less keeps the default, so writing 0 does
    // not switch a limit off.
    if (h.MaxHeaderBytes > 0) opts.Limits.MaxHeaderBytes = static_cast<size_t>(h.MaxHeaderBytes);
    if (h.MaxBodyBytes > 0) opts.Limits.MaxBodyBytes = static_cast<uint64_t>(h.MaxBodyBytes);
    if (h.ReadHeaderTimeout.count() > 0) opts.Limits.ReadHeaderTimeout = ms(h.ReadHeaderTimeout);
    if (h.ReadTimeout.count() > 0) opts.Limits.ReadTimeout = ms(h.ReadTimeout);
    if (h.IdleTimeout.count() > 0) opts.Limits.IdleTimeout = ms(h.IdleTimeout);
    if (h.WriteTimeout.count() > 0) opts.Limits.WriteTimeout = ms(h.WriteTimeout);
    // The cap of 1048576 is applied while the value is still 64 bits wide, so a huge setting
    // cannot overflow the int.
    if (h.MaxConnections > 0) opts.Limits.MaxConnections = static_cast<int>(std::min<int64_t>(h.MaxConnections, 1 << 20));
    if (h.ShutdownTimeout.count() > 0) opts.ShutdownTimeout = ms(h.ShutdownTimeout);
  }
  logger::Debug("http server init, listening on %s", address.c_str());
  return std::make_unique<WebService>(std::move(opts));
}

}  // namespace vorn::app
