// The version and revision this build was made from.
#pragma once

namespace vorn::app {

const char* BuildVersion();
const char* BuildRevision();

}  // namespace vorn::app
