// The connection to the configuration center shared by its configuration and naming clients:
// the choice of server (the last one that answered first, the others in turn after it) and the
// access token, logged in for and renewed before it expires.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server/http/client.hpp"
#include "server/nacosregistry/nacos_client.hpp"

namespace vorn::nacos {

class Transport {
 public:
  Transport(std::vector<ServerConfig> servers, ClientConfig conf) : servers_(std::move(servers)), conf_(std::move(conf)) {}

  const ClientConfig& Conf() const { return conf_; }

  // Calls path (below the context path) with the parameters in the query string, or in a
  // form body for POST. The access token is added and renewed as needed.
  Result<http::ClientResponse> Call(const std::string& method, const std::string& path, http::Params params,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                    http::Params headers = {});

 private:
  Result<http::ClientResponse> callServers(const std::string& method, const std::string& path,
                                           const http::Params& params, const std::string& token,
                                           std::chrono::milliseconds timeout, const http::Params& headers);
  // The current token, logging in when there is none, it is about to expire, or force is set.
  Result<std::string> accessToken(bool force);

  std::vector<ServerConfig> servers_;
  ClientConfig conf_;
  std::atomic<size_t> next_{0};
  std::mutex tokenMu_;
  std::string token_;
  std::chrono::steady_clock::time_point renewAt_{};
};

// The error of an answer with an unexpected status: what failed, the status and the start of
// the body.
vorn::Error StatusError(const std::string& what, const http::ClientResponse& res);

}  // namespace vorn::nacos
