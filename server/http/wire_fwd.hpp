// The names of the HTTP wire's parts, for headers that only pass them along.
#pragma once

namespace vorn::http {
class Router;
}

namespace vorn::http::wire {
struct Shared;
class ConnectionSlot;
struct IoLoop;
class HttpSession;
class ProxyExchange;
}  // namespace vorn::http::wire
