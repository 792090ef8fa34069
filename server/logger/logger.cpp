#include "server/utils/sharedslot.hpp"
#include "server/logger/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "server/config/config.hpp"
#include "server/logger/line_writer.hpp"
#include "server/logger/sink.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::logger {
namespace {

// Lines are joined into writes of at most this size.
constexpr size_t kJoinedWrite = 64 * 1024;

class StreamSink final : public Sink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    writeAll(fd_, line);
  }
  void WriteLines(const std::vector<std::string>& lines) override {
    std::string joined;
    std::lock_guard lock(mu_);
    for (const auto& line : lines) {
      joined += line;
      if (joined.size() >= kJoinedWrite) {
        writeAll(fd_, joined);
        joined.clear();
      }
    }
    if (!joined.empty()) writeAll(fd_, joined);
  }
  static bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Appends to the active file; once it has reached the size limit the writer moves on to the
// first of path.1, path.2, ... that does not exist yet. Rotated files are never removed.
class RotatingFileSink final : public Sink {
 public:
  RotatingFileSink(std::string pattern, int64_t maxFiles, int64_t maxSize)
      : pattern_(std::move(pattern)), maxFiles_(maxFiles), maxSize_(maxSize) {}
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && !open()) {
      report(errno);
      return;
    }
    if (maxSize_ > 0 && size_ >= maxSize_) rotate();
    if (!StreamSink::writeAll(fd_, line)) {
      report(errno);
      return;
    }
    size_ += static_cast<int64_t>(line.size());
  }

  // Rotates before the same lines as Write would, counting the lines joined so far as written.
  void WriteLines(const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && !open()) {
      report(errno);
      return;
    }
    std::string joined;
    for (const auto& line : lines) {
      if (maxSize_ > 0 && size_ + static_cast<int64_t>(joined.size()) >= maxSize_) {
        writeJoined(joined);
        rotate();
      }
      joined += line;
      if (joined.size() >= kJoinedWrite) writeJoined(joined);
    }
    writeJoined(joined);
  }

 private:
  void writeJoined(std::string& joined) {
    if (joined.empty()) return;
    if (StreamSink::writeAll(fd_, joined)) {
      size_ += static_cast<int64_t>(joined.size());
    } else {
      report(errno);
    }
    joined.clear();
  }

  bool open() {
    auto name = ExpandPathPattern(pattern_, std::time(nullptr));
    base_ = name ? *name : pattern_;
    current_ = base_;
    return openAt(base_);
  }

  bool openAt(const std::string& path) {
    makeParent(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

  void rotate() {
    for (int n = 1;; ++n) {
      std::string candidate = base_ + "." + std::to_string(n);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) != 0) {
        if (!openAt(candidate)) {
          report(errno);
          return;
        }
        current_ = candidate;
        pruneGenerations();
        return;
      }
    }
  }

  // Keeps at most maxFiles_ files besides the one being written (the path and its numbered
  // followers), removing the oldest first; the free names are reused, so age is told by the
  // time of the last write, not by the number.
  void pruneGenerations() {
    if (maxFiles_ <= 0) return;
    struct Gen {
      std::string path;
      struct timespec mtime;
    };
    std::vector<Gen> gens;
    auto consider = [&](const std::string& path) {
      struct stat st {};
      if (path != current_ && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) gens.push_back({path, st.st_mtim});
    };
    consider(base_);
    const auto slash = base_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base_.substr(0, slash));
    const std::string prefix = (slash == std::string::npos ? base_ : base_.substr(slash + 1)) + ".";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view num = std::string_view(name).substr(prefix.size());
        if (num.find_first_not_of("0123456789") != std::string_view::npos) continue;
        consider((slash == std::string::npos ? "" : dir + "/") + name);
      }
      ::closedir(d);
    }
    if (static_cast<int64_t>(gens.size()) <= maxFiles_) return;
    std::sort(gens.begin(), gens.end(), [](const Gen& a, const Gen& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
      return a.path < b.path;
    });
    for (size_t i = 0; i + static_cast<size_t>(maxFiles_) < gens.size(); ++i) ::unlink(gens[i].path.c_str());
  }

  static void makeParent(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = path.substr(0, slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
    }
  }

  static void report(int err) {
    std::string msg = "Failed to write to log, " + utils::ErrnoText(err) + "\n";
    StreamSink::writeAll(2, msg);
  }

  std::string pattern_;
  std::string base_;
  std::string current_;  // the file being written
  int64_t maxFiles_;
  int64_t maxSize_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::mutex mu_;
};

// Standard output, shared by the stdout driver and Stdout so that their lines never mix.
const std::shared_ptr<StreamSink>& stdoutSink() {
  // Never destroyed, like the slot below.
  static const auto* sink = new std::shared_ptr<StreamSink>(std::make_shared<StreamSink>(1));
  return *sink;
}

std::atomic<int> gLevel{static_cast<int>(Level::Info)};
// Never destroyed: threads that outlive main's return (the log writer, workers finishing a
// task) still log while the process ends.
utils::SharedSlot<Sink>& sinkSlot() {
  static auto* slot = new utils::SharedSlot<Sink>(std::make_shared<StreamSink>(2));
  return *slot;
}

thread_local bool tHandOff = false;

LineWriter& lineWriter() {
  static LineWriter* writer = new LineWriter([] { return sinkSlot().load(); });  // runs to the end
  return *writer;
}

bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void vlog(Level level, const char* fmt, va_list ap) {
  if (!Enabled(level)) return;
  // Most messages fit the buffer on the stack: formatted once, without an allocation.
  char buf[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return Log(level, std::string_view(buf, static_cast<size_t>(n)));
  }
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
  if (!msg.empty()) {
    line += " msg=";
    line += QuoteValue(msg);
  }
  line.push_back('\n');
  return line;
}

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
    if (i + 1 >= pattern.size() || known.find(pattern[i + 1]) == std::string_view::npos) {
      std::string conv = i + 1 < pattern.size() ? std::string(1, pattern[i + 1]) : std::string();
      return vorn::Error("failed to compile pattern: unknown conversion: %" + conv);
    }
    char fmt[3] = {'%', pattern[i + 1], 0};
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    out.append(buf, n);
    ++i;
  }
  return out;
}

bool Enabled(Level level) { return static_cast<int>(level) >= gLevel.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(utils::LocalNowText(), level, msg);
  if (tHandOff) return lineWriter().Push(std::move(line));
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
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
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
    auto checked = ExpandPathPattern(opts.Path, std::time(nullptr));
    if (!checked) return checked.error();
    sinkSlot().store(std::make_shared<RotatingFileSink>(opts.Path, opts.MaxFile, opts.MaxSize));
    return {};
  }
  sinkSlot().store(stdoutSink());
  if (opts.Driver != "stdout") Log(Level::Warn, "!!! invalid log output, use stdout !!!");
  return {};
}

vorn::Error LogInit(const config::RemoteConfig& conf) {
  (void)SetLogLevel(&conf);
  if (auto err = SetLogDriver(&conf)) return err;
  Debug("log init");
  return {};
}

}  // namespace vorn::logger
