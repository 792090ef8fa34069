/*
 * Converts between the time texts of alerts and instants. Prometheus's time is checked by hand,
 * reduced to UTC seconds and written in Shanghai time, whereas the two table functions use the
 * process's local zone and undo each other to the second, except where a clock change makes a
 * local time ambiguous. Text that cannot be read gives an error or nothing, never a partial time.
 */
#include "server/features/alerts/alert_time.hpp"

#include <ctime>

#include "server/logger/logger.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::alerts {

// For example, 23:30:00Z becomes 07:30:00 of the next day.
Result<std::string> utcTimeToAsia(const std::string& t) {
  // YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)
  auto bad = [&] { return vorn::Error("parsing time \"" + t + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"); };
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  // The length test comes before the first direct index, so the separators can be read without
  // further bounds checks; 20 characters is the shortest form, ending in Z.
  if (!digits(0, 4, Y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, M) || t[7] != '-' || !digits(8, 2, D) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, m) || t[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A point needs one to nine digits after it; their value is not used.
    if (i == start || i - start > 9) return bad();
  }
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != t.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 59) return bad();
  // The offset is subtracted to reach UTC: 10:00:00+08:00 has offset 28800 and becomes 02:00:00
  // UTC.
  int64_t unix = utils::DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                 m * 60 + s - offset;
  // The zone's offset is asked for this very instant, as it can differ between dates.
  auto zone = utils::ZoneOffset("Asia/Shanghai", unix);
  if (!zone) {
    logger::Stdout("加载时区出错: " + zone.error().text() + "\n");
    return zone.error();
  }
  return utils::FormatDateTime(unix, *zone);
}

std::string TableTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::optional<std::chrono::system_clock::time_point> FromTableTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // Text left over after the seconds is refused as well.
  if (!end || *end != '\0') return std::nullopt;
  // A negative value lets mktime work out daylight saving; the zero from the initialisation would
  // claim standard time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace vorn::alerts
