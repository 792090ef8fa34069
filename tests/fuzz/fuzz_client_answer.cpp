// An answer as the outgoing HTTP client reads it.
#include "server/http/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::http::ParseAnswer(text, false);
  (void)vorn::http::ParseAnswer(text, true);
  return 0;
}
