// The logger's writer thread, for the lines of threads that must not wait for the output.
// Included only by the logger's own sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/logger/sink.hpp"

namespace vorn::logger {

// Writes the lines of the threads that must not wait, in arrival order, one batch at a time.
// Once it has written all it had, it naps a moment before it sleeps: the lines that arrive
// during the nap wait for its end, so that a busy thread does not wake the writer line by line;
// a line that finds it asleep wakes it. When the output falls far behind, new lines are dropped
// rather than held without bound, and their number is written once it catches up.
class LineWriter {
 public:
  // currentSink gives the output of each batch (the logger's sink at that moment). The writer's
  // thread starts here and runs to the end of the process, so a writer is never destroyed.
  using SinkSource = std::shared_ptr<Sink> (*)();
  explicit LineWriter(SinkSource currentSink);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Push(std::string line);
  // Waits (a bounded time) until every line handed over so far is written.
  void Drain();

 private:
  static constexpr size_t kMaxPending = 1 << 16;
  static constexpr std::chrono::milliseconds kNap{5};

  void run();

  const SinkSource currentSink_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::vector<std::string> pending_;
  size_t dropped_ = 0;
  bool sleeping_ = false;
  bool writing_ = false;
};

}  // namespace vorn::logger
