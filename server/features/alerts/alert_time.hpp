// The start time of a firing entry, as Prometheus writes it, in the text the alerts table keeps.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/utils/result.hpp"

namespace vorn::alerts {

// RFC 3339 to Asia/Shanghai local time text; the fraction is dropped.
Result<std::string> utcTimeToAsia(const std::string& t);

// An instant as the alerts table keeps its times (end, confirm, complete): the process's local
// time, YYYY-MM-DD hh:mm:ss; and such a text back (nothing when it is not one).
std::string TableTime(std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> FromTableTime(const std::string& text);

}  // namespace vorn::alerts
