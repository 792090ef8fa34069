/*
 * Passes log lines from calling threads to one detached thread through a mutex-guarded vector. The
 * thread swaps the vector out and writes with the mutex released, so slow output does not block
 * Push. Drain waits on the same state.
 */
#include "server/logger/line_writer.hpp"

#include <thread>

#include "server/logger/logger.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::logger {

LineWriter::LineWriter(SinkSource currentSink) : currentSink_(currentSink) {
  std::thread([this] { run(); }).detach();
}

void LineWriter::Push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= kMaxPending) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(line));
    wake = sleeping_;
    // Cleared here so that only the first line after a sleep costs a notify.
    sleeping_ = false;
  }
  if (wake) ready_.notify_one();
}

void LineWriter::Drain() {
  std::unique_lock lock(mu_);
  // An empty pending_ is not enough: the batch being written has already left it.
  drained_.wait_for(lock, std::chrono::seconds(2), [this] { return pending_.empty() && !writing_; });
}

void LineWriter::run() {
  std::vector<std::string> batch;
  for (;;) {
    size_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      if (pending_.empty()) {
        drained_.notify_all();
        ready_.wait_for(lock, kNap);  // nobody wakes it from the nap
      }
      if (pending_.empty()) {
        sleeping_ = true;
        ready_.wait(lock, [this] { return !pending_.empty(); });
      }
      // Leaves pending_ with the cleared batch's capacity to reuse.
      batch.swap(pending_);
      std::swap(dropped, dropped_);
      writing_ = true;
    }
    std::shared_ptr<Sink> sink = currentSink_();
    sink->WriteLines(batch);
    batch.clear();
    if (dropped > 0) {
      sink->Write(FormatLine(utils::LocalNowText(), Level::Error,
                             std::to_string(dropped) + " log lines dropped: the log output fell behind"));
    }
  }
}

}  // namespace vorn::logger
