/*
 * Converts between instants, calendar dates, wall-clock text and duration text. Two routes lead to
 * a UTC offset: the local-time functions ask the C library through localtime_r, while ZoneOffset
 * reads the zone's TZif file through loadZone and parseTZif and keeps the parsed zone in a cache
 * behind a mutex. FindHostZone joins the two by looking for a zone name whose file gives the C
 * library's offsets. Zoned text goes through FormatDateTime, which adds the offset and does the
 * calendar arithmetic itself. Divisions of instants that may lie before 1970 round down, so the
 * remainder is not negative.
 */
#include "server/utils/timeutil.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "server/utils/strings.hpp"

namespace vorn::utils {

// Counts in years that begin in March, so that a leap day is the last day of its year, and in eras
// of 400 years, which have 146097 days each. 719468 is the count at 1970-01-01: that date becomes
// year 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same eras and March-based years. Day 0 gives era 4,
// doe 135080, yoe 369, doy 306 and mp 10, hence January 1; the last line moves January and
// February into the next civil year, here 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far in the era, so that dividing by 365 does
  // not run ahead into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string FormatDateTime(int64_t unixSeconds, int32_t offsetSeconds) {
  int64_t t = unixSeconds + offsetSeconds;
  // Rounds down where plain division would round towards zero: second -1 belongs to day -1 with
  // secs 86399, which is 1969-12-31 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string LocalNowText() {
  // Every log line asks for it: each thread converts a second once.
  thread_local std::time_t last = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  // Both last and text belong to the thread, so no lock is needed; the caller gets a copy that
  // later calls do not change.
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    last = now;
  }
  return text;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  // Floored explicitly, so an instant half a second before 1970 shows 23:59:59 and not 00:00:00.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string RFC3339NanoLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down so that frac stays within 0 to 999999999: -1 ns is second -1 with frac 999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  int64_t frac = ns - secs * 1000000000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A fraction of 123000000 is written as ".123000000" and trimmed to ".123". As frac is above
  // zero here, the trimming loop meets a nonzero digit before it reaches the point.
  if (frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes divide as positive numbers: -12600 gives
  // "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string ZonedTime::Format() const {
  // Rounds down as TimestampText's milliseconds require: -1 ms is second -1, to which that
  // function adds .999.
  int64_t secs = UnixMillis >= 0 ? UnixMillis / 1000 : (UnixMillis - 999) / 1000;
  return FormatDateTime(secs, OffsetSeconds);
}

namespace {

// The transitions of one zone read from a TZif file (version 2+ data block when present).
struct Zone {
  // Ascending instants in Unix seconds, as OffsetAt's binary search needs. The entry of index at
  // the same position picks the element of offsets in force from that instant on.
  std::vector<int64_t> transitions;
  std::vector<uint8_t> index;
  std::vector<int32_t> offsets;
  int32_t initialOffset = 0;

  int32_t OffsetAt(int64_t t) const {
    if (transitions.empty() || t < transitions.front()) return initialOffset;
    // upper_bound finds the first transition after t, so the one before it is in force, and a t
    // equal to a transition already has the new offset. The check above guarantees that there is
    // one before it.
    auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
    size_t i = static_cast<size_t>(it - transitions.begin()) - 1;
    return offsets.at(index.at(i));
  }
};

// TZif stores its numbers with the highest byte first, whatever the host's byte order.
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
int64_t be64(const unsigned char* p) { return static_cast<int64_t>((uint64_t(be32(p)) << 32) | be32(p + 4)); }

// Reads only what OffsetAt needs: the transition times, their type indexes and each type's UTC
// offset. Each length is checked against the data before the bytes are read, and any mismatch
// gives the same error as an unknown zone.
Result<Zone> parseTZif(const std::string& data, const std::string& name) {
  auto bad = [&] { return Error("unknown time zone " + name); };
  auto header = [&](size_t at, uint32_t (&c)[6]) -> bool {
    // A header is 44 bytes: the magic, a version byte, 15 reserved bytes and, from byte 20, the
    // six counts.
    if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return false;
    auto p = reinterpret_cast<const unsigned char*>(data.data() + at + 20);
    for (int i = 0; i < 6; ++i) c[i] = be32(p + 4 * i);  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
    return true;
  };
  uint32_t c[6];
  if (!header(0, c)) return bad();
  size_t at = 44;
  int timeSize = 4;
  if (data[4] >= '2') {
    // Skip the version 1 block and read the 64-bit one.
    size_t v1 = size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
    if (!header(44 + v1, c)) return bad();
    at = 44 + v1 + 44;
    timeSize = 8;
  }
  size_t need = size_t(c[3]) * (timeSize + 1) + size_t(c[4]) * 6;
  // At least one type must exist, because offsets[0] is read below.
  if (data.size() < at + need || c[4] == 0) return bad();
  auto p = reinterpret_cast<const unsigned char*>(data.data() + at);
  Zone z;
  for (uint32_t i = 0; i < c[3]; ++i) z.transitions.push_back(timeSize == 8 ? be64(p + 8 * i) : int32_t(be32(p + 4 * i)));
  p += size_t(c[3]) * timeSize;
  for (uint32_t i = 0; i < c[3]; ++i) z.index.push_back(p[i]);
  p += c[3];
  // A type record has six bytes; its first four are the offset, and the daylight flag and
  // abbreviation index after them are not used.
  for (uint32_t i = 0; i < c[4]; ++i) z.offsets.push_back(static_cast<int32_t>(be32(p + 6 * i)));
  // Checked once here so that the at() calls in OffsetAt cannot throw.
  for (auto i : z.index)
    if (i >= z.offsets.size()) return bad();
  // Type 0 applies to the time before the first transition.
  z.initialOffset = z.offsets[0];
  return z;
}

// The lock is held while the file is read, so threads asking for the same new zone load it once,
// and others wait meanwhile. A loaded zone stays for the life of the process and is shared as
// const; failures are not cached, so the next call tries the file again.
Result<std::shared_ptr<const Zone>> loadZone(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  // The name becomes part of a file path, so empty names, absolute ones and those containing ".."
  // are refused before the path is built.
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') {
    return Error("unknown time zone " + name);
  }
  const char* dir = std::getenv("ZONEINFO");
  std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("unknown time zone " + name);
  std::ostringstream buf;
  buf << in.rdbuf();
  auto z = parseTZif(buf.str(), name);
  if (!z) return z.error();
  auto ptr = std::make_shared<const Zone>(std::move(*z));
  cache[name] = ptr;
  return ptr;
}

}  // namespace

Result<int32_t> ZoneOffset(const std::string& zone, int64_t unixSeconds) {
  auto z = loadZone(zone);
  if (!z) return z.error();
  return (*z)->OffsetAt(unixSeconds);
}

namespace {

// A zone name out of a TZ value, a link target or /etc/timezone's line: without the ':' TZ may
// start with, the directories up to the zone database's, and blanks around it.
std::string zoneNameOf(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.front() == ':') text.remove_prefix(1);
  // The last match counts: "/usr/share/zoneinfo/posix/Europe/Berlin" is cut to
  // "posix/Europe/Berlin" here and to "Europe/Berlin" by the next step.
  if (auto at = text.rfind("zoneinfo/"); at != std::string_view::npos) text.remove_prefix(at + 9);
  if (text.starts_with("posix/")) text.remove_prefix(6);
  return std::string(text);
}

// Whether the named zone gives the offsets the process's local time has.
bool givesLocalOffsets(const std::string& name, std::time_t now) {
  // Thirteen samples reach back 360 days, so a zone that agrees only in winter or only in summer
  // is told apart. A name that cannot be loaded counts as no match.
  for (int k = 0; k <= 12; ++k) {
    const std::time_t t = now - static_cast<std::time_t>(k) * 30 * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    auto off = ZoneOffset(name, t);
    if (!off || *off != tm.tm_gmtoff) return false;
  }
  return true;
}

}  // namespace

// Gathers candidate names in order of precedence and takes the first whose offsets agree with
// localtime_r. tzset comes first because localtime_r need not look at a changed TZ by itself.
LocalZone FindHostZone() {
  ::tzset();
  std::vector<std::string> names;
  if (const char* tz = std::getenv("TZ")) {
    // A TZ that is set but empty means UTC. Once TZ is set, the files under /etc are not
    // consulted.
    names.push_back(*tz ? zoneNameOf(tz) : "UTC");
  } else {
    char link[4096];
    const ssize_t n = ::readlink("/etc/localtime", link, sizeof link);
    // readlink adds no terminating null and cuts a long target silently, so a completely filled
    // buffer is not used.
    if (n > 0 && static_cast<size_t>(n) < sizeof link) {
      names.push_back(zoneNameOf(std::string_view(link, static_cast<size_t>(n))));
    } else if (::access("/etc/localtime", F_OK) != 0) {
      names.push_back("UTC");
    }
    std::ifstream file("/etc/timezone");
    if (std::string line; std::getline(file, line)) names.push_back(zoneNameOf(line));
  }
  const std::time_t now = std::time(nullptr);
  for (const auto& name : names) {
    if (!name.empty() && givesLocalOffsets(name, now)) return LocalZone{name, 0};
  }
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalZone{"", static_cast<int32_t>(tm.tm_gmtoff)};
}

const LocalZone& HostZone() {
  static const LocalZone zone = FindHostZone();
  return zone;
}

Result<ZonedTime> UnixTimeToShanghai(std::string_view millis) {
  auto n = ParseInt(millis);
  if (!n) return n.error();
  int64_t secs = *n >= 0 ? *n / 1000 : (*n - 999) / 1000;
  // The offset is looked up for the instant and not fixed at +08:00, because Shanghai has had
  // summer time in some past years.
  auto off = ZoneOffset("Asia/Shanghai", secs);
  if (!off) return off.error();
  return ZonedTime{*n, *off};
}

int64_t ShanghaiTimeToUnixMillis(std::string_view date) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  int64_t y = 1;
  unsigned m = 1, d = 1;
  // The digit checks come before the conversions, so stoll and stoi get plain digits and cannot
  // throw.
  if (date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(date.substr(0, 4)) && digits(date.substr(5, 2)) &&
      digits(date.substr(8, 2))) {
    int64_t yy = std::stoll(std::string(date.substr(0, 4)));
    unsigned mm = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
    unsigned dd = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
    static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0;
    if (mm >= 1 && mm <= 12) {
      unsigned maxd = mdays[mm - 1] + (mm == 2 && leap ? 1 : 0);
      // y, m and d change only together and only for a real date; 2023-02-29 fails against a maxd
      // of 28 and leaves 0001-01-01.
      if (dd >= 1 && dd <= maxd) {
        y = yy;
        m = mm;
        d = dd;
      }
    }
  }
  return DaysFromCivil(y, m, d) * 86400LL * 1000LL;
}

namespace {

// Writes v/10^prec with its trailing zeros (and a lone point) removed.
std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads so that at least one digit stands before the point: v 5 with prec 3 becomes "0005" and
  // then "0.005", while 1500 needs no padding and gives "1.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, static_cast<size_t>(prec) - digits.size() + 1, '0');
  std::string intPart = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart and negating it as
  // signed would overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = fracText(u, 3) + "µs";
  } else if (u < 1000000000ULL) {
    out = fracText(u, 6) + "ms";
  } else {
    // From one second up, whole minutes are split off first: 90 s leaves 30000000000 ns and one
    // minute, giving "1m30s". Lower units are written even when zero, so an hour is "1h0m0s".
    uint64_t secsTotalNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs = fracText(secsTotalNs, 9) + "s";
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = (hours ? std::to_string(hours) + "h" : std::string()) + std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up pairs of number and unit after one optional sign for the whole text: "1m30s" is 60e9 +
// 30e9 ns. A fraction of a nanosecond left in the total is cut off.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Error("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string num(s.substr(0, i));
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    // The unit is everything up to the next digit or point, so a multi-byte µ stays whole. Both of
    // its Unicode forms, the micro sign and the Greek letter, are accepted.
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return Error(unit.empty() ? "time: missing unit in duration \"" + orig + "\""
                                   : "time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    total += std::stold(num) * scale;
  }
  // Checked before the cast, since converting a floating value outside int64's range is undefined.
  if (total > 9.2233720368547758e18L) return bad();
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace vorn::utils

namespace vorn::utils {

std::string TimestampText(const ZonedTime& t) {
  // The remainder of a negative number is negative, so it is shifted into 0 to 999: -1 becomes
  // 999, matching the second that Format rounds down to.
  int64_t ms = ((t.UnixMillis % 1000) + 1000) % 1000;
  int32_t off = t.OffsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%03lld%c%02d:%02d", static_cast<long long>(ms), sign, off / 3600, off / 60 % 60);
  return t.Format() + buf;
}

}  // namespace vorn::utils
