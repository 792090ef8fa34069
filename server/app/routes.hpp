// The route table and the web service built around it.
#pragma once

#include <memory>

#include "server/http/router.hpp"
#include "server/http/webservice.hpp"

namespace vorn::app {

// The router with the recovery and request-log middlewares and every route.
std::shared_ptr<http::Router> InitRouters();
// Determines this instance's address and builds the web service over the router, registered
// in the registry.
std::unique_ptr<http::WebService> HttpServiceInit(http::Registry* registry, std::shared_ptr<http::Router> router);

}  // namespace vorn::app
