// The local configuration file and the remote document.
#include "server/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::config::LocalConfig local;
  (void)vorn::config::ParseLocalConfig(text, local);
  vorn::config::RemoteConfig remote;
  (void)vorn::config::ParseRemoteConfig(text, remote);
  return 0;
}
