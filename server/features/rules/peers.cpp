#include "server/features/rules/peers.hpp"

#include <boost/json.hpp>

#include <atomic>

#include "server/global/global.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/model/foreign.hpp"
#include "server/nacosregistry/registry.hpp"

namespace vorn::service {
namespace {

std::atomic<int64_t> gPeerTimeoutMs{120000};
constexpr const char* kServiceName = "vorn-plugin-monitor";

}  // namespace

void SetPeerTimeout(std::chrono::milliseconds t) {
  if (t.count() > 0) gPeerTimeoutMs.store(t.count());
}

vorn::Error UpdateRuleToOtherInstances(const std::string& token) {
  auto nacos = nacosregistry::Nacos();
  if (!nacos) return vorn::Error("configuration center client not initialized");
  auto instances = nacosregistry::GetInstances(*nacos, kServiceName);
  if (!instances) return instances.error();
  const std::string& self = global::LocalHost();
  const auto colon = self.rfind(':');
  const std::string selfIp = self.substr(0, colon);
  const std::string selfPort = colon == std::string::npos ? "" : self.substr(colon + 1);

  for (const auto& in : *instances) {
    if (in.Ip == selfIp && std::to_string(in.Port) == selfPort) continue;
    // No rules-file lock is held here: an instance registered under another address of this
    // very process is asked like any other and rebuilds.
    http::ClientRequest req;
    const std::string host = in.Ip.find(':') != std::string::npos ? "[" + in.Ip + "]" : in.Ip;
    req.URL = "http://" + host + ":" + std::to_string(in.Port) + "/api/vorn-plugin-monitor/alert/update";
    req.Headers = {{"Accept", "application/json"}, {"AuthToken", token}};
    req.Timeout = std::chrono::milliseconds(gPeerTimeoutMs.load());
    req.ConnectTimeout = std::min(req.Timeout, std::chrono::milliseconds(5000));
    auto res = http::Do(req);
    if (!res) return res.error();
    boost::system::error_code ec;
    auto j = boost::json::parse(res->Body, ec);
    if (ec || !j.is_object()) return vorn::Error("decoding the answer of " + host + ":" + std::to_string(in.Port) + ": " +
                                                 (ec ? ec.message() : std::string("not an object")));
    model::PeerAnswer answer;
    if (auto err = model::FromJSON(j, answer)) return err;
    if (answer.code != 200) return vorn::Error(answer.msg);
    logger::Info("更新高可用实例告警配置Response:{%lld %s}", static_cast<long long>(answer.code), answer.msg.c_str());
  }
  return {};
}

}  // namespace vorn::service
