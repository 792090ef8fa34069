// The service's fixed time limits, each written once here and handed to what uses it. Limits an
// operator may change are settings (config.yaml) whose default is one of these.
#pragma once

#include <chrono>

namespace vorn::timeouts {

using std::chrono::milliseconds;

// Connecting to another service over HTTP (the gateway, peers, Prometheus), at most; a call
// with a shorter limit connects within that.
inline constexpr milliseconds kHttpConnect{5000};

// The configuration center's long poll: the client waits this long beyond the hold the center
// is asked for and the call's own limit; after a failed poll it waits first kListenRetryFirst,
// doubling up to kListenRetryCap.
inline constexpr milliseconds kLongPollGrace{5000};
inline constexpr milliseconds kListenRetryFirst{1000};
inline constexpr milliseconds kListenRetryCap{3000};

}  // namespace vorn::timeouts
