// The platform gateway: the caller's hosts, batches and script runs, reached through the
// gateway instance registered in the configuration center; and the caller's identity.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/gateway/breaker.hpp"
#include "server/http/context.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::global {
struct Services;
}
namespace vorn::nacosregistry {
class InstanceCache;
struct ChosenInstance;
}  // namespace vorn::nacosregistry

namespace vorn::service {

inline constexpr const char* kGatewayService = "vorn-gateway";
// The text of a call refused at once while the gateway is not answering.
inline constexpr const char* kNotAnswering = "the gateway is not answering (calls timed out in a row); try again later";

// The caller's token, passed on to the gateway.
std::string TokenOf(const http::Context& ctx);
// The caller's identity from the "user" header.
Result<model::UserInfo> GetUserInfo(const http::Context& ctx);
// The gateway's host-list search over address, agent state, system and architecture.
std::string SearchExpression(std::string_view text);

// Calls on the gateway, each with the caller's token, on a fresh connection to one healthy
// gateway instance asked for anew before every call, or, with a kept instance list, one of that
// list (asked of the center for the call while none is kept); each call ends within the time-out.
// After time-outs in a row the calls fail at once for a while (see Breaker), with kNotAnswering.
class Gateway {
 public:
  // instances, when given, keeps the gateway's instances; it must outlive the gateway client.
  Gateway(global::Services& services, nacosregistry::InstanceCache* instances, std::chrono::milliseconds timeout,
          Breaker::Settings breaker = {});

  Result<model::HostListsResponse> GetHostLists(const std::string& token, const std::string& search) const;
  vorn::Error RunScripts(const std::string& token, const model::MonitorOptRequest& req) const;
  vorn::Error UpdateMonitorOptSubLog(const std::string& token, const model::UpdateSubLog& log) const;
  Result<model::BatchesResponse> GetBatches(const std::string& token) const;
  Result<model::BatchListsResponse> GetBatchHostsBybatchId(const std::string& token, const std::string& batchId) const;

 private:
  // The gateway's address (ip:port): one healthy instance of the kept list if there is one,
  // else of the registry's list.
  Result<nacosregistry::ChosenInstance> locate() const;
  template <class R>
  Result<R> ask(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                const std::string& token, std::vector<std::pair<std::string, std::string>> headers,
                std::string body = {}) const;

  // Whether a call may go now; the breaker's verdict.
  Breaker::Verdict admit() const;
  void report(Breaker::Verdict v, Breaker::Outcome o) const;

  global::Services& services_;
  nacosregistry::InstanceCache* instances_;  // none: the center is asked before every call
  std::chrono::milliseconds timeout_;
  mutable std::mutex breakerMu_;
  mutable Breaker breaker_;  // guarded by breakerMu_
};

}  // namespace vorn::service
