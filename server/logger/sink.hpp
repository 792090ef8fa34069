// Where the logger's lines go: standard error or output, or the rotating log file. Included
// only by the logger's own sources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::logger {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Lines as Write would write them one after the other, in as few writes as may be.
  virtual void WriteLines(const std::vector<std::string>& lines) = 0;
};

// Writes all of s to fd, again after an interruption; false on a failed write.
bool WriteAll(int fd, std::string_view s);

// A descriptor written by one line (or one joined batch) at a time.
class StreamSink final : public Sink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;
  void WriteLines(const std::vector<std::string>& lines) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Appends to the file the pattern names (strftime conversions expanded when it is opened); once
// it has reached maxSize the writer moves on to the first of path.1, path.2, ... that does not
// exist yet, keeping at most maxFiles files besides the one being written (0: all).
std::shared_ptr<Sink> NewRotatingFileSink(std::string pattern, int64_t maxFiles, int64_t maxSize);

}  // namespace vorn::logger
