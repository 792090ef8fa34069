// Outgoing HTTP/1.1 over plain TCP (http:// URLs), with a time-out. A GET or HEAD may reuse the
// connection an earlier one of the same thread left open to the same server (kept 15 s at
// most); every other call has a fresh connection, closed afterwards.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;
  Params Headers;
  std::string Body;
  std::chrono::milliseconds Timeout{10000};
  std::chrono::milliseconds ConnectTimeout{0};  // 0: the whole time-out
};

struct ClientResponse {
  long Status = 0;
  Params Headers;
  std::string Body;
};

// Fails only when no answer arrived (connection refused, time-out, ...): an HTTP error
// status is an answer.
Result<ClientResponse> Do(const ClientRequest& req);

// An answer's raw text parsed as Do parses what it reads (interim answers skipped).
Result<ClientResponse> ParseAnswer(std::string_view raw, bool head = false);

}  // namespace vorn::http
