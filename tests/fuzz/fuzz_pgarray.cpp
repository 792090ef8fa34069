// The text form of PostgreSQL arrays the target reads take apart.
#include <string>
#include <vector>

#include "server/utils/pgarray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string lit(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  std::string scratch;
  if (vorn::utils::ParsePgArray(lit, out, scratch)) {
    size_t total = 0;
    for (auto v : out) total += v.size();  // every view must be readable
    (void)total;
  }
  return 0;
}
