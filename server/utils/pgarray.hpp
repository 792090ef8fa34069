// Reading PostgreSQL's text form of a one-dimensional array ({a,"b c",NULL}).
#pragma once

#include <string>
#include <string_view>

namespace vorn::utils {

// Walks a one-dimensional array literal element by element, keeping nothing but the element at
// hand: a view into the literal, or into the cursor's own buffer for a quoted element with
// escapes (valid until the next call). A NULL element is an empty view.
class PgArrayCursor {
 public:
  explicit PgArrayCursor(std::string_view lit) : lit_(lit) {
    if (lit.size() < 2 || lit.front() != '{' || lit.back() != '}') {
      state_ = State::Failed;
      return;
    }
    end_ = lit.size() - 1;
    state_ = end_ == 1 ? State::Done : State::More;  // {}
  }

  // The next element into item; false at the end, or at text that is not such a literal
  // (Failed() then tells).
  bool Next(std::string_view& item) {
    if (state_ != State::More) return false;
    if (!read(item)) {
      state_ = State::Failed;
      return false;
    }
    return true;
  }
  bool Failed() const { return state_ == State::Failed; }

 private:
  enum class State { More, Done, Failed };

  bool read(std::string_view& item) {
    if (i_ >= end_) return false;
    if (lit_[i_] == '"') {
      size_t run = ++i_;
      bool escaped = false;
      while (i_ < end_ && lit_[i_] != '"') {
        if (lit_[i_] == '\\') {
          if (i_ + 1 >= end_) return false;
          if (!escaped) scratch_.clear();
          scratch_.append(lit_.substr(run, i_ - run));
          escaped = true;
          run = ++i_;  // the escaped character starts the next run
        }
        ++i_;
      }
      if (i_ >= end_) return false;
      if (escaped) {
        scratch_.append(lit_.substr(run, i_ - run));
        item = scratch_;
      } else {
        item = lit_.substr(run, i_ - run);
      }
      ++i_;  // closing quote
    } else {
      const size_t start = i_;
      while (i_ < end_ && lit_[i_] != ',') {
        const char c = lit_[i_];
        if (c == '{' || c == '}' || c == '"' || c == '\\') return false;
        ++i_;
      }
      item = lit_.substr(start, i_ - start);
      if (item.empty()) return false;
      if (item == "NULL") item = {};
    }
    if (i_ == end_) {
      state_ = State::Done;
      return true;
    }
    if (lit_[i_] != ',') return false;
    ++i_;
    return true;
  }

  std::string_view lit_;
  size_t i_ = 1;
  size_t end_ = 0;
  State state_ = State::More;
  std::string scratch_;
};

}  // namespace vorn::utils
