// Where the logger's lines go: standard error or output, or the rotating log file. Included
// only by the logger's own sources.
#pragma once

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

}  // namespace vorn::logger
