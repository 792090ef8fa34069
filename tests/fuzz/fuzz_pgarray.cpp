// The text form of PostgreSQL arrays the target reads take apart.
#include <string>

#include "server/utils/pgarray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string lit(reinterpret_cast<const char*>(data), size);
  vorn::utils::PgArrayCursor cursor(lit);
  std::string_view item;
  size_t total = 0;
  while (cursor.Next(item)) total += item.size();  // every view must be readable
  (void)total;
  return 0;
}
