// The logging API: levels, line format, the driver chosen by the log section, and where each
// thread's lines go (written by the thread itself, or handed to the writer thread).
#include "server/logger/logger.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>

#include "server/config/config.hpp"
#include "server/logger/line_writer.hpp"
#include "server/logger/sink.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/sharedslot.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::logger {
namespace {

// Standard output, shared by the stdout driver and Stdout so that their lines never mix.
const std::shared_ptr<StreamSink>& stdoutSink() {
  // Never destroyed, like the slot below.
  static const auto* sink = new std::shared_ptr<StreamSink>(std::make_shared<StreamSink>(1));
  return *sink;
}

// The threshold is kept as an int so that Enabled can compare it with a level by order. It stays
// at Info until SetLogLevel finds a name it knows.
std::atomic<int> gLevel{static_cast<int>(Level::Info)};
// Never destroyed: threads that outlive main's return (the log writer, workers finishing a
// task) still log while the process ends.
utils::SharedSlot<Sink>& sinkSlot() {
  // Until SetLogDriver stores another sink, lines go to descriptor 2.
  static auto* slot = new utils::SharedSlot<Sink>(std::make_shared<StreamSink>(2));
  return *slot;
}

// Set per thread by HandOffLinesOfThisThread and read by Log; other threads keep writing their
// lines themselves.
thread_local bool tHandOff = false;

// The writer gets a function rather than a sink, so it can ask for the current one and is not tied
// to the driver in place when it was created.
LineWriter& lineWriter() {
  static LineWriter* writer = new LineWriter([] { return sinkSlot().load(); });  // runs to the end
  return *writer;
}

// Space, '=' and quotes are outside the set, so a bare value cannot run into the next key of the
// line.
bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// The level is tested before formatting, so a dropped message costs no vsnprintf.
void vlog(Level level, const char* fmt, va_list ap) {
  if (!Enabled(level)) return;
  // Most messages fit the buffer on the stack: formatted once, without an allocation.
  char buf[512];
  // The first vsnprintf uses up ap; a second pass over the arguments needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) n = 0;
  // n leaves out the terminator: 511 characters still fit the buffer, 512 take the path through
  // the heap.
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return Log(level, std::string_view(buf, static_cast<size_t>(n)));
  }
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
  // again.
  std::string msg(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(msg.data(), msg.size(), fmt, ap2);
  msg.resize(static_cast<size_t>(n));
  va_end(ap2);
  Log(level, msg);
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

// An empty value counts as not bare, so it is quoted and the key never stands without a value.
std::string QuoteValue(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (!isBare(c)) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(value) : utils::Quoted(value);
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += "time=";
  line += QuoteValue(time);
  line += " level=";
  line += LevelName(level);
  // An empty message leaves out the msg key altogether.
  if (!msg.empty()) {
    line += " msg=";
    line += QuoteValue(msg);
  }
  line.push_back('\n');
  return line;
}

// Each conversion is checked against the known letters and expanded by a strftime call of its own,
// so one unknown letter fails the whole pattern.
Result<std::string> ExpandPathPattern(std::string_view pattern, int64_t unixSeconds) {
  static const std::string_view known = "AaBbCcDdeFHIjklMmnprRSTuUVwWxXyYzZ%";
  std::string out;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    // The length is tested first: a '%' at the very end has no letter to read and is refused too.
    if (i + 1 >= pattern.size() || known.find(pattern[i + 1]) == std::string_view::npos) {
      std::string conv = i + 1 < pattern.size() ? std::string(1, pattern[i + 1]) : std::string();
      return vorn::Error("failed to compile pattern: unknown conversion: %" + conv);
    }
    char fmt[3] = {'%', pattern[i + 1], 0};
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    out.append(buf, n);
    // Steps over the letter as well. In "%%d" the second '%' is used up here, so the result is
    // "%d" and not a day.
    ++i;
  }
  return out;
}

bool Enabled(Level level) { return static_cast<int>(level) >= gLevel.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(utils::LocalNowText(), level, msg);
  if (tHandOff) return lineWriter().Push(std::move(line));
  // The shared pointer keeps this sink alive through the write even if SetLogDriver replaces it
  // meanwhile.
  std::shared_ptr<Sink> sink = sinkSlot().load();
  sink->Write(line);
}

void Flush() { lineWriter().Drain(); }

void HandOffLinesOfThisThread() {
  lineWriter();  // its thread starts here, not on the first line
  tHandOff = true;
}

void Stdout(std::string_view text) { stdoutSink()->Write(text); }

void Stderr(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)WriteAll(2, line);
}

void StdoutStamped(std::string_view msg) {
  std::string line = utils::LocalNowText();
  line.push_back(' ');
  line += msg;
  line.push_back('\n');
  Stdout(line);
}

#define VORN_LOG_SHORTHAND(name, level) \
  void name(const char* fmt, ...) {     \
    va_list ap;                         \
    va_start(ap, fmt);                  \
    vlog(level, fmt, ap);               \
    va_end(ap);                         \
  }
VORN_LOG_SHORTHAND(Trace, Level::Trace)
VORN_LOG_SHORTHAND(Debug, Level::Debug)
VORN_LOG_SHORTHAND(Info, Level::Info)
VORN_LOG_SHORTHAND(Warn, Level::Warn)
VORN_LOG_SHORTHAND(Error, Level::Error)
#undef VORN_LOG_SHORTHAND

vorn::Error SetLogLevel(const config::RemoteConfig* conf) {
  if (!conf) return vorn::Error("logopts is nil");
  static const struct {
    const char* name;
    Level level;
  } names[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
               {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal}};
  // The match is exact: "Warn" is refused, and so is "warning", although LevelName writes that
  // word. On a refusal the threshold stays as it was.
  for (const auto& n : names) {
    if (conf->Log.Level == n.name) {
      gLevel.store(static_cast<int>(n.level));
      return {};
    }
  }
  return vorn::Error("invalid log level");
}

vorn::Error SetLogDriver(const config::RemoteConfig* conf) {
  if (!conf) return vorn::Error("logopts is nil");
  const auto& opts = conf->Log;
  if (opts.Driver == "file") {
    // The expanded name is thrown away; this only checks the pattern, since the sink receives it
    // unexpanded. A bad pattern returns before the store, so the current sink stays.
    auto checked = ExpandPathPattern(opts.Path, std::time(nullptr));
    if (!checked) return checked.error();
    sinkSlot().store(NewRotatingFileSink(opts.Path, opts.MaxFile, opts.MaxSize));
    return {};
  }
  // Stored before the warning below is logged, so that the warning already goes to standard
  // output.
  sinkSlot().store(stdoutSink());
  if (opts.Driver != "stdout") Log(Level::Warn, "!!! invalid log output, use stdout !!!");
  return {};
}

// The level comes first, so the driver's warning and the debug line are filtered by the configured
// level. An invalid level does not stop the start.
vorn::Error LogInit(const config::RemoteConfig& conf) {
  (void)SetLogLevel(&conf);
  if (auto err = SetLogDriver(&conf)) return err;
  Debug("log init");
  return {};
}

}  // namespace vorn::logger
