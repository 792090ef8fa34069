// The remote configuration document: fetched or first published at start, then hot-reloaded.
#pragma once

#include <functional>
#include <string>

#include "server/utils/result.hpp"

namespace vorn::config {
struct RemoteConfig;
struct Install;
}

namespace vorn::nacosregistry {

class NacosClient;

inline constexpr const char* kRemoteDataId = "vorn-monitor";
inline constexpr const char* kDefaultGroup = "DEFAULT_GROUP";

// Fetches the document (publishing the default when there is none), installs it as the
// current remote configuration and listens for its changes.
vorn::Error PublishServerConfig(NacosClient& client);

// The default document, with the installation's two passwords.
std::string DefaultServerConfig(const config::Install& install);

// Applies one changed document: parse, swap, then tell the subscribers of the shared
// configuration changes, which re-initialise what depends on the sections that changed.
void OnRemoteConfigChange(const std::string& content);

}  // namespace vorn::nacosregistry
