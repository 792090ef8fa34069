// When to stop waiting on a gateway that does not answer. After `After` time-outs in a row the
// calls are refused at once for an interval; when it has run out one trial call goes through
// while the others are still refused: an answer closes the breaker, anything else opens it
// again for twice the interval (up to `Longest`). Any answer, whatever its status, shows that
// the gateway is there and closes it; outside the trial, a failure that is not a time-out
// (refused, no instance) costs no wait and changes nothing. Pure logic: the caller passes the
// time and serialises the calls.
#pragma once

#include <algorithm>
#include <chrono>

namespace vorn::service {

class Breaker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int After = 3;                             // time-outs in a row that open it
    std::chrono::milliseconds First{1000};     // the first interval
    std::chrono::milliseconds Longest{30000};  // the interval's cap
  };

  enum class Outcome { Answered, TimedOut, Unreachable };

  // What a call may do: go (a normal call), go as the trial call, or be refused.
  enum class Verdict { Go, Trial, Refuse };

  explicit Breaker(Settings s) : s_(normalised(s)) {}

  Verdict Admit(Clock::time_point now) {
    if (!open_) return Verdict::Go;
    if (trial_ || now < until_) return Verdict::Refuse;
    trial_ = true;
    return Verdict::Trial;
  }

  // The end of a call admitted with verdict v.
  void Report(Verdict v, Outcome o, Clock::time_point now) {
    if (v == Verdict::Refuse) return;
    if (v == Verdict::Trial) trial_ = false;
    if (o == Outcome::Answered) return close();
    if (!open_) {
      if (o == Outcome::TimedOut && ++streak_ >= s_.After) reopen(s_.First, now);
    } else if (v == Verdict::Trial) {
      reopen(std::min(interval_ * 2, s_.Longest), now);
    }
    // Else a call let through before the breaker opened, ending after it: it changes nothing.
  }

  bool Open() const { return open_; }
  std::chrono::milliseconds Interval() const { return open_ ? interval_ : std::chrono::milliseconds(0); }

 private:
  static Settings normalised(Settings s) {
    s.After = std::max(s.After, 1);
    s.First = std::max(s.First, std::chrono::milliseconds(1));
    s.Longest = std::max(s.Longest, s.First);
    return s;
  }
  void reopen(std::chrono::milliseconds interval, Clock::time_point now) {
    open_ = true;
    interval_ = interval;
    until_ = now + interval;
  }
  void close() {
    open_ = false;
    streak_ = 0;
    interval_ = std::chrono::milliseconds(0);
  }

  Settings s_;
  bool open_ = false;
  bool trial_ = false;  // the trial call is under way
  int streak_ = 0;      // time-outs in a row while closed
  std::chrono::milliseconds interval_{0};
  Clock::time_point until_{};
};

}  // namespace vorn::service
