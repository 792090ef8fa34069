// A shared value that a reload replaces whole and readers take once per use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorn::utils {

// Like an atomic shared pointer (load, store), with a short lock around the pointer itself:
// the standard library's atomic shared pointer of this compiler releases its internal lock with
// relaxed ordering, which lets a reader pair the new pointer with the old control block. A
// reader keeps its copy for as long as it needs it; a replaced value is released outside the
// lock when its last reader drops it.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }

  void store(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(v_, std::move(v));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace vorn::utils
