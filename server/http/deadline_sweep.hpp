// The deadlines of one I/O thread's objects (client connections, proxied exchanges), checked by
// one periodic pass instead of a timer per read, write or exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <utility>

namespace vorn::http {

// While it holds any object, a timer fires every period and each object still alive is visited
// with the time of the pass, to act on its own deadline; with none, no timer runs. Objects are
// held weakly: one that is gone is dropped at the next pass. Timer is a one-shot timer with
// expires_after(duration) and async_wait(handler(error)), as Asio's steady_timer; a wait that
// ends with an error (the timer was cancelled or destroyed) ends the passes until the next Add.
// Used on one thread; a visit must not add or remove objects.
template <class T, class Timer>
class DeadlineSweep {
 public:
  using Clock = std::chrono::steady_clock;
  using Visit = std::function<void(T&, Clock::time_point now)>;
  using Slot = typename std::list<std::weak_ptr<T>>::iterator;

  template <class... TimerArgs>
  DeadlineSweep(Clock::duration period, Visit visit, TimerArgs&&... timerArgs)
      : timer_(std::forward<TimerArgs>(timerArgs)...), period_(period), visit_(std::move(visit)) {}
  DeadlineSweep(const DeadlineSweep&) = delete;
  DeadlineSweep& operator=(const DeadlineSweep&) = delete;

  Slot Add(std::weak_ptr<T> object) {
    auto slot = objects_.insert(objects_.end(), std::move(object));
    arm();
    return slot;
  }
  // Takes an object out before it is gone (a gone one may already have been dropped).
  void Remove(Slot slot) { objects_.erase(slot); }

  // Calls f for each object still alive, in the order they were added.
  template <class F>
  void ForEach(F&& f) {
    for (auto& weak : objects_) {
      if (auto object = weak.lock()) f(*object);
    }
  }

  size_t Size() const { return objects_.size(); }

 private:
  void arm() {
    if (armed_ || objects_.empty()) return;
    armed_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([this](const auto& error) {
      armed_ = false;
      if (!error) pass();
    });
  }

  void pass() {
    const auto now = Clock::now();
    for (auto it = objects_.begin(); it != objects_.end();) {
      auto object = it->lock();
      if (!object) {
        it = objects_.erase(it);
        continue;
      }
      visit_(*object, now);
      ++it;
    }
    arm();
  }

  Timer timer_;
  Clock::duration period_;
  Visit visit_;
  bool armed_ = false;
  std::list<std::weak_ptr<T>> objects_;
};

}  // namespace vorn::http
