// Time helpers: epoch milliseconds, the Asia/Shanghai zone and duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/utils/result.hpp"

namespace vorn::utils {

// An instant together with the UTC offset of the zone it is expressed in.
struct ZonedTime {
  int64_t UnixMillis = 0;
  int32_t OffsetSeconds = 0;
  // YYYY-MM-DD hh:mm:ss in the zone.
  std::string Format() const;
};

// Decimal epoch milliseconds to that instant in Asia/Shanghai.
Result<ZonedTime> UnixTimeToShanghai(std::string_view millis);
// A YYYY-MM-DD date to the epoch milliseconds of its 00:00:00 UTC; text that does not
// parse counts as the zero date 0001-01-01.
int64_t ShanghaiTimeToUnixMillis(std::string_view date);

// The UTC offset of a zone of the system's time-zone database at an instant.
Result<int32_t> ZoneOffset(const std::string& zone, int64_t unixSeconds);

// The zone the process writes its local times in (LocalNowText), as they are read back: the
// zone's name in the time-zone database when one is found that gives the process's own offsets
// at now and at every 30 days over the year before (TZ when set, else the zone /etc/localtime
// links to, else /etc/timezone); otherwise no name and the UTC offset the process has now.
struct LocalZone {
  std::string Name;
  int32_t OffsetSeconds = 0;
};
// Found once per process.
const LocalZone& HostZone();
// Found afresh from the environment as it is now.
LocalZone FindHostZone();

// Calendar arithmetic on the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);
// YYYY-MM-DD hh:mm:ss of unix seconds shifted by an offset.
std::string FormatDateTime(int64_t unixSeconds, int32_t offsetSeconds = 0);
// Now in the process's local zone, YYYY-MM-DD hh:mm:ss.
std::string LocalNowText();
// An instant in the process's local zone, YYYY-MM-DD hh:mm:ss.
std::string LocalTimeText(std::chrono::system_clock::time_point t);
// An instant in the process's local zone as RFC 3339 with the fraction of the second (trailing
// zeros dropped, none when zero) and the offset ("Z" for UTC): 2024-05-01T10:00:00.123+08:00
std::string RFC3339NanoLocal(std::chrono::system_clock::time_point t);

// Duration text as operators read it in logs: 850µs, 12.5ms, 1.2s, 1m30s.
std::string GoDuration(std::chrono::nanoseconds d);
// Parses 5s, 1m30s, 250ms, 1.5h, 100us, 100µs, 10ns.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s);

}  // namespace vorn::utils

namespace vorn::utils {
// A timestamp-with-zone literal of the instant, exact to the millisecond: 2024-01-01 08:00:00.000+08:00
std::string TimestampText(const ZonedTime& t);
}  // namespace vorn::utils
