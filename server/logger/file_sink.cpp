// The logger's outputs: a descriptor (standard output or error) and the size-rotating log file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "server/logger/logger.hpp"
#include "server/logger/sink.hpp"
#include "server/utils/strings.hpp"

namespace vorn::logger {

bool WriteAll(int fd, std::string_view s) {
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

namespace {

// Lines are joined into writes of at most this size.
constexpr size_t kJoinedWrite = 64 * 1024;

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
    if (!WriteAll(fd_, line)) {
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
    if (WriteAll(fd_, joined)) {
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
    WriteAll(2, msg);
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

}  // namespace

void StreamSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  WriteAll(fd_, line);
}

void StreamSink::WriteLines(const std::vector<std::string>& lines) {
  std::string joined;
  std::lock_guard lock(mu_);
  for (const auto& line : lines) {
    joined += line;
    if (joined.size() >= kJoinedWrite) {
      WriteAll(fd_, joined);
      joined.clear();
    }
  }
  if (!joined.empty()) WriteAll(fd_, joined);
}

std::shared_ptr<Sink> NewRotatingFileSink(std::string pattern, int64_t maxFiles, int64_t maxSize) {
  return std::make_shared<RotatingFileSink>(std::move(pattern), maxFiles, maxSize);
}

}  // namespace vorn::logger
