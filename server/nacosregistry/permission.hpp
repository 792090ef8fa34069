// The gateway-route and menu-permission document every start publishes.
#pragma once

#include <string>

#include "server/utils/result.hpp"

namespace vorn::nacosregistry {

class NacosClient;

inline constexpr const char* kOldInitDataId = "vorn-monitor-init";
inline constexpr const char* kInitDataId = "vorn-plugin-monitor-init";

// The document as tab-indented JSON.
std::string PermissionDocument();
// Deletes the old document and publishes the current one.
vorn::Error PublishPermissionConfig(NacosClient& client);

}  // namespace vorn::nacosregistry
