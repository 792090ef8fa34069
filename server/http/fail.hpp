// The one report of a failed network step of the HTTP server.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "server/logger/logger.hpp"

namespace vorn::http::wire {

// Logs "http: <what>: <why>" at the level, on a worker: an I/O thread never waits for the log.
// Nothing is queued when the level is off.
void Fail(logger::Level level, std::string_view what, std::string_view why);
// The same with the error's own message as the reason.
void Fail(logger::Level level, std::string_view what, const boost::system::error_code& ec);

}  // namespace vorn::http::wire
