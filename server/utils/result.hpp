// Error values shared by every layer: an operation either succeeds or carries a message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vorn {

// What went wrong, for callers that act on it; the text is what is shown and logged.
enum class ErrorKind {
  Other,
  Duplicate,    // a unique key already taken
  InvalidData,  // stored or received data that cannot be read
  TimedOut,     // no answer within the time allowed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind), set_(true) {}

  explicit operator bool() const noexcept { return set_; }
  // True when no error is set, as Result::ok() is for a value.
  bool ok() const noexcept { return !set_; }
  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  bool set_ = false;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    static const Error none;
    return v_.index() == 1 ? std::get<1>(v_) : none;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vorn
