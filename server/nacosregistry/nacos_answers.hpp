// The answers of the configuration center that the client reads, as records. Names are matched
// exactly and unknown members ignored; a reader's errors are the texts the client reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/model/json.hpp"
#include "server/nacosregistry/nacos_client.hpp"
#include "server/utils/result.hpp"

namespace vorn::nacos {

// The login answer {"accessToken","tokenTtl"}: the token a text, the lifetime (seconds) a whole
// number when present.
struct LoginAnswer {
  std::optional<std::string> accessToken;
  int64_t tokenTtl = 18000;
};

// Reads a login answer. The error (any unreadable answer) comes with what was read before it, the
// token included when it was read.
model::Decoded<LoginAnswer> ReadLoginAnswer(const std::string& body);

// The instance list {"hosts":[...]}: a list that is no array is empty; each entry must be an
// object, with port and weight numbers when present, texts and flags of another type taken as
// absent (enabled and ephemeral default to true), metadata values that are not texts kept as
// their JSON text, and the group prefix of the service name stripped. Errors read "decoding the
// instance list failed: ...".
Result<std::vector<Instance>> ReadInstanceList(const std::string& body);

// The service list {"count","doms"}: count a whole number when present, the names that are texts.
// Errors read "decoding the service list failed: ...".
Result<ServiceList> ReadServiceList(const std::string& body);

}  // namespace vorn::nacos
