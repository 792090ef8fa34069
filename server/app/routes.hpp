// The route table and the web service built around it.
#pragma once

#include <functional>
#include <memory>

#include "server/config/config.hpp"
#include "server/features/terminal/terminal.hpp"
#include "server/http/router.hpp"
#include "server/http/webservice.hpp"

namespace vorn::metrics {
class Metrics;
}

namespace vorn::app {

struct Components;

// The router with the recovery and request-log middlewares and every route, each handler bound
// to the service it calls; the web terminal's settings come from the local configuration.
std::shared_ptr<http::Router> InitRouters(const config::LocalConfig& local, Components& components);
// The web terminal's settings from the local configuration.
terminal::Settings TerminalSettings(const config::LocalConfig& local);
// Determines this instance's address and builds the web service over the router, registered
// in the registry; onServing and onStopSignal become its OnServing and OnStopSignal, and
// metrics counts its requests.
std::unique_ptr<http::WebService> HttpServiceInit(http::Registry* registry, std::shared_ptr<http::Router> router,
                                                  std::function<void()> onServing = {},
                                                  std::function<void()> onStopSignal = {},
                                                  std::shared_ptr<metrics::Metrics> metrics = nullptr);

}  // namespace vorn::app
