// The time and number texts the service parses.
#include "server/features/alerts/alert_time.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)vorn::alerts::utcTimeToAsia(text);
  // Formatting needs a value, so it runs just for texts that convert; the other parsers take the
  // same text whatever this one made of it.
  if (auto z = vorn::utils::UnixTimeToShanghai(text)) (void)z->Format();
  (void)vorn::utils::ShanghaiTimeToUnixMillis(text);
  (void)vorn::utils::ParseGoDuration(text);
  (void)vorn::utils::ParseInt(text);
  return 0;
}
