// Reading an agent script's standard output: did the operation succeed, and which agent version
// does it report.
#pragma once

#include <string>
#include <string_view>

namespace vorn::hosts {

struct ScriptOutcome {
  std::string Version;
  bool Success = false;
  std::string Type;
};

// Success: the output holds one of the markers "已经安装", "安装成功", "卸载成功", "升级成功".
// Version: of the lines holding "版本", the last one that has a ":" gives the text after its
// first ":" up to the next ":" or the line's end, as written (a "版本" line without ":" gives
// none and leaves the version found before). No marker: no version.
inline ScriptOutcome MonitorOptStdout(std::string_view stdout_text, std::string_view type) {
  static constexpr std::string_view markers[] = {"已经安装", "安装成功", "卸载成功", "升级成功"};
  ScriptOutcome out;
  out.Type = std::string(type);
  for (auto m : markers)
    if (stdout_text.find(m) != std::string_view::npos) out.Success = true;
  if (!out.Success) return out;
  size_t start = 0;
  while (start <= stdout_text.size()) {
    size_t nl = stdout_text.find('\n', start);
    std::string_view line =
        stdout_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.find("版本") != std::string_view::npos) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view rest = line.substr(colon + 1);
        out.Version = std::string(rest.substr(0, rest.find(':')));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace vorn::hosts
