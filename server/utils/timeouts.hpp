// The service's fixed time limits, each written once here and handed to what uses it. Limits an
// operator may change are settings (config.yaml) whose default is one of these.
#pragma once

#include <algorithm>
#include <chrono>

namespace vorn::timeouts {

using std::chrono::milliseconds;

// Connecting to another service over HTTP (the gateway, peers, Prometheus, a proxied
// upstream), at most; a call with a shorter limit connects within that.
inline constexpr milliseconds kHttpConnect{5000};
// The connect limit of a call whose whole exchange may take callTimeout.
constexpr milliseconds ConnectWithin(milliseconds callTimeout) { return std::min(callTimeout, kHttpConnect); }
// A proxied exchange: beyond Prometheus's two-minute query limit.
inline constexpr milliseconds kProxyExchange{130000};

// A WebSocket's opening handshake, and the silence after which its peer counts as gone (pinged
// at half of it).
inline constexpr milliseconds kWebSocketHandshake{30000};
inline constexpr milliseconds kWebSocketIdle{120000};

// The web terminal's TCP connection to the host's SSH server.
inline constexpr milliseconds kSshConnect{5000};

// The configuration center's long poll: the client waits this long beyond the hold the center
// is asked for and the call's own limit; after a failed poll it waits first kListenRetryFirst,
// doubling up to kListenRetryCap.
inline constexpr milliseconds kLongPollGrace{5000};
inline constexpr milliseconds kListenRetryFirst{1000};
inline constexpr milliseconds kListenRetryCap{3000};

}  // namespace vorn::timeouts
