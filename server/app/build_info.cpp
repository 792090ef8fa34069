/*
 * Keeps the build macros in one source, behind two plain functions.
 */
#include "server/app/build_info.hpp"

#include "revision.hpp"

namespace vorn::app {

const char* BuildVersion() { return VORN_VERSION; }
const char* BuildRevision() { return VORN_REVISION; }

}  // namespace vorn::app
