// The web terminal's msg parameter and its messages.
#include "server/features/terminal/terminal.hpp"
#include "server/utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::terminal::DecodedMsg(text);
  // The first byte is cut off before decoding; substr(1) would throw on an empty view, hence the
  // test. Ok is not looked at, so bytes decoded before a fault reach DecodeResize too.
  auto decoded = vorn::utils::DecodeBase64(text.empty() ? text : text.substr(1));
  (void)vorn::terminal::DecodeResize(decoded.Bytes);
  (void)vorn::terminal::DecodeResize(text);
  (void)vorn::terminal::OriginAllowed(text, "127.0.0.1:8080", {});
  (void)vorn::terminal::OriginAllowed(text, "127.0.0.1:8080", {"http://127.0.0.1:8080"});
  return 0;
}
