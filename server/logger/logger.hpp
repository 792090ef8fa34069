// The process-wide logger: levels, stdout or a size-rotating file, key=value lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/utils/result.hpp"

namespace vorn::config {
struct RemoteConfig;
}

namespace vorn::logger {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5 };

bool Enabled(Level level);
void Log(Level level, std::string_view msg);

// Marks the calling thread as one that must never wait on the log output (an I/O thread): its
// lines are formatted (and stamped) there, then handed to the logger's own writer thread, which
// writes them in the order they were handed over. Other threads write their lines themselves.
void HandOffLinesOfThisThread();
// Waits (a bounded time) until the lines handed over so far are written: before the process ends.
void Flush();

// printf-style shorthands.
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Standard output, whatever the driver: the lines that must appear there (configuration and
// start-up failures, the web service's own lines, a command's failure). The text goes out as it
// is, with no line end added, in one piece.
void Stdout(std::string_view text);
// Standard error: the text and a line end, in one piece (a refused setting at start).
void Stderr(std::string_view text);
// "<local time> <msg>\n" on standard output: the web service's own line form.
void StdoutStamped(std::string_view msg);

// Applies the level, then the driver, of the log section. Only the driver's error is returned.
vorn::Error LogInit(const config::RemoteConfig& conf);
vorn::Error SetLogLevel(const config::RemoteConfig* conf);
vorn::Error SetLogDriver(const config::RemoteConfig* conf);

// One key=value line (with its line end) as the file driver writes it.
std::string FormatLine(std::string_view time, Level level, std::string_view msg);
// A value written bare when it is made of [A-Za-z0-9-._/@^+] only, quoted otherwise.
std::string QuoteValue(std::string_view value);
const char* LevelName(Level level);

// Expands the strftime conversions of a file-name pattern; an unknown one is an error.
Result<std::string> ExpandPathPattern(std::string_view pattern, int64_t unixSeconds);

}  // namespace vorn::logger
