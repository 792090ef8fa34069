/*
 * Tells the other registered instances, one after another, to rebuild their alert rules. The
 * instance list comes from Nacos, this process's own address is left out, and notify posts the
 * request with the caller's token. The calls block, so a round can last up to the time-out for
 * each instance.
 */
#include "server/features/rules/peers.hpp"

#include "server/global/services.hpp"
#include "server/http/client.hpp"
#include "server/http/middleware.hpp"
#include "server/logger/logger.hpp"
#include "server/model/foreign.hpp"
#include "server/model/json.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/url.hpp"
#include "server/utils/timeouts.hpp"

namespace vorn::rules {
namespace {

constexpr const char* kServiceName = "vorn-plugin-monitor";

}  // namespace

// A negative time-out also falls back to the default.
Peers::Peers(global::Services& services, std::chrono::milliseconds timeout)
    : services_(services), timeout_(timeout.count() > 0 ? timeout : kDefaultPeerTimeout) {}

Result<model::PeerAnswer> Peers::notify(const std::string& ip, uint64_t port, const std::string& token) const {
  http::ClientRequest req;
  const std::string peer = utils::url::JoinHostPort(ip, std::to_string(port));
  req.URL = utils::url::Url{"http", peer, std::string(http::kApiPrefix) + "/alert/update", {}}.String();
  req.Headers = {{"Accept", "application/json"}, {"AuthToken", token}};
  req.Timeout = timeout_;
  // The connect limit is derived from the whole time-out, so Timeout has to be set first.
  req.ConnectTimeout = timeouts::ConnectWithin(req.Timeout);
  auto res = http::Do(req);
  if (!res) return res.error();
  auto answer = model::Unmarshal<model::PeerAnswer>(res->Body);
  if (!answer) return vorn::Error("decoding the answer of " + peer + ": " + answer.error().text());
  // The code inside the body decides: with any value but 200, the peer's own message becomes the
  // error.
  if (answer->code != 200) return vorn::Error(answer->msg);
  return answer;
}

vorn::Error Peers::UpdateRuleToOtherInstances(const std::string& token) const {
  auto nacos = services_.nacos.load();
  if (!nacos) return vorn::Error("configuration center client not initialized");
  auto instances = nacosregistry::GetInstances(*nacos, kServiceName);
  if (!instances) return instances.error();
  auto localHost = services_.localHost.load();
  const std::string self = localHost ? *localHost : std::string();
  const auto selfAddr = utils::url::SplitHostLastPort(self);
  const std::string selfIp = selfAddr ? selfAddr->Host : self;
  const std::string selfPort = selfAddr ? selfAddr->Port : std::string();

  for (const auto& in : *instances) {
    if (in.Ip == selfIp && std::to_string(in.Port) == selfPort) continue;
    // No rules-file lock is held here: an instance registered under another address of this
    // very process is asked like any other and rebuilds.
    auto answer = notify(in.Ip, in.Port, token);
    // Counted before the return below, so that a failed notice is recorded too.
    if (services_.metrics) services_.metrics->PeerNotice(answer ? "ok" : "failed");
    // Instances asked earlier have already rebuilt and are not undone; those after this one are
    // not asked.
    if (!answer) return answer.error();
    logger::Info("更新高可用实例告警配置Response:{%lld %s}", static_cast<long long>(answer->code), answer->msg.c_str());
  }
  return {};
}

}  // namespace vorn::rules
