// The bodies the gateway posts are logged with the caller's token blanked out.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "server/utils/strings.hpp"

namespace vorn::hosts {

// The body for a log line, with the value of every AuthToken member blanked out (the text need
// not be valid JSON).
inline std::string WithoutToken(std::string body) {
  static const std::string key = "authtoken";
  for (size_t at = 0;;) {
    size_t found = std::string::npos;
    for (size_t i = at; i + key.size() <= body.size(); ++i) {
      if (utils::EqualFold(std::string_view(body).substr(i, key.size()), key)) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) return body;
    size_t i = found + key.size();
    if (i < body.size() && body[i] == '"') ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
      if (i < body.size() && body[i] == '"') {
        size_t end = i + 1;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        body.erase(i + 1, std::min(end, body.size()) - (i + 1));
        i += 2;
      }
    }
    at = i;
  }
}

}  // namespace vorn::hosts
