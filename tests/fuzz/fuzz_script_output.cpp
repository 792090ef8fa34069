// An agent script's output, the web server address of a command line, address ordering.
#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/hostorder.hpp"
#include "server/features/hosts/scriptoutput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::hosts::MonitorOptStdout(text, "1");
  (void)vorn::hosts::IsPlainWebAddress(text);
  auto half = text.size() / 2;
  (void)vorn::hosts::compareIP(text.substr(0, half), text.substr(half));
  return 0;
}
