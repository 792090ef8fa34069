/*
 * Makes HTTP calls to the gateway with the caller's token and turns its JSON answers into model
 * types. The public calls of Gateway all go through ask: the breaker gives a verdict, locate picks
 * an instance, callAt sends the request, and the outcome goes back to the breaker and the metrics.
 * A refused call ends before an instance is looked up. Threads sharing a Gateway share its
 * breaker, which is used only under breakerMu_.
 */
#include "server/gateway/gateway.hpp"

#include <type_traits>

#include <boost/json/value.hpp>

#include "server/global/services.hpp"
#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/nacosregistry/instance_cache.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/url.hpp"
#include "server/utils/timeouts.hpp"

namespace vorn::service {
namespace {

// One call with the caller's token; the answer's status is not judged.
Result<http::ClientResponse> callAt(const std::string& addr, std::chrono::milliseconds timeout,
                                    const std::string& method, const std::string& path, utils::url::Params query,
                                    const std::string& token, http::Params headers, std::string body) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = utils::url::Url{"http", addr, path, std::move(query)}.String();
  headers.emplace_back("AuthToken", token);
  req.Headers = std::move(headers);
  req.Body = std::move(body);
  req.Timeout = timeout;
  req.ConnectTimeout = timeouts::ConnectWithin(req.Timeout);
  return http::Do(req);
}

// A transport error passes through unchanged. The status is not looked at, so the body of a 500 is
// decoded just like that of a 200.
template <class R>
Result<R> decodeAnswer(const Result<http::ClientResponse>& res) {
  if (!res) return res.error();
  return model::Unmarshal<R>(res->Body);
}

}  // namespace

// A time-out of zero or less becomes 10000 ms, so that a call is not left without a limit.
Gateway::Gateway(global::Services& services, nacosregistry::InstanceCache* instances,
                 std::chrono::milliseconds timeout, Breaker::Settings breaker)
    : services_(services),
      instances_(instances),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(10000)),
      breaker_(breaker) {}

// The lock covers the decision alone and is released before the call goes out, so a slow call does
// not hold up other threads.
Breaker::Verdict Gateway::admit() const {
  std::lock_guard lock(breakerMu_);
  return breaker_.Admit(Breaker::Clock::now());
}

// Reads the state before and after under one lock, so that a change is logged by the very call
// that caused it. After a first interval of 1000 ms a failed trial logs 2000; an older Go call
// timing out while the breaker is open logs nothing.
void Gateway::report(Breaker::Verdict v, Breaker::Outcome o) const {
  std::lock_guard lock(breakerMu_);
  const bool was = breaker_.Open();
  breaker_.Report(v, o, Breaker::Clock::now());
  const bool is = breaker_.Open();
  // Each opening, longer interval and closing once, not per refused call.
  if (is && (!was || v == Breaker::Verdict::Trial)) {
    logger::Warn("gateway not answering: calls refused for %lld ms", static_cast<long long>(breaker_.Interval().count()));
  } else if (was && !is) {
    logger::Info("gateway answering again: calls go through");
  }
}

Result<nacosregistry::ChosenInstance> Gateway::locate() const {
  auto askCenter = [this]() -> Result<std::string> {
    // Loaded once into a local, so that the check and the look-up use the same client even if the
    // slot is refilled meanwhile.
    auto nacos = services_.nacos.load();
    if (!nacos) return vorn::Error("configuration center client not initialized");
    return nacosregistry::GetOneHealthyInstance(*nacos, kGatewayService);
  };
  if (instances_) return instances_->Locate(askCenter);
  auto addr = askCenter();
  if (!addr) return addr.error();
  // The 0 is only a filler: ask hands a chosen instance to Failed only when instances_ is set.
  return nacosregistry::ChosenInstance{std::move(*addr), 0};
}

// R is http::ClientResponse for the answer as received, or an envelope type whose Code is compared
// with "0".
template <class R>
Result<R> Gateway::ask(const std::string& method, const std::string& path, utils::url::Params query,
                       const std::string& token, http::Params headers, std::string body) const {
  // Taken before the breaker and the look-up, so the recorded time includes both.
  const auto start = std::chrono::steady_clock::now();
  const auto verdict = admit();
  if (verdict == Breaker::Verdict::Refuse) {
    if (auto& m = services_.metrics) m->GatewayRequest(path, "open", std::chrono::steady_clock::now() - start);
    return vorn::Error(kNotAnswering);
  }
  // Whether the call went well, whatever its caller makes of the answer: a 2xx status, and for
  // an envelope, one that reads and says "0".
  bool ok = false;
  // Stays so when no instance is found or the connection fails other than by time-out: the count
  // of time-outs is left alone, but a trial ending this way counts as failed.
  auto outcome = Breaker::Outcome::Unreachable;
  // Reported however the call ends, so that a trial call never stays under way.
  struct Reporter {
    const Gateway& gateway;
    Breaker::Verdict verdict;
    // A reference, because the outcome is settled after the Reporter is built; the destructor
    // reads the final value.
    const Breaker::Outcome& outcome;
    ~Reporter() { gateway.report(verdict, outcome); }
  };
  const Reporter reporter{*this, verdict, outcome};
  // Run as a lambda so that its early returns still reach the metric below.
  auto answer = [&]() -> Result<R> {
    auto addr = locate();
    if (!addr) return addr.error();
    auto res =
        callAt(addr->Addr, timeout_, method, path, std::move(query), token, std::move(headers), std::move(body));
    if (res) {
      // Any status will do: a 500 resets the count of time-outs, though the metric says "error".
      outcome = Breaker::Outcome::Answered;
    } else if (res.error().kind() == ErrorKind::TimedOut) {
      outcome = Breaker::Outcome::TimedOut;
    }
    // No answer at all: the next calls go to the other instances until the list is read again.
    if (!res && instances_) instances_->Failed(*addr, res.error());
    ok = res && res->Status >= 200 && res->Status < 300;
    if constexpr (std::is_same_v<R, http::ClientResponse>) {
      return res;
    } else {
      auto decoded = decodeAnswer<R>(res);
      // A 200 whose Code is "1" is recorded as "error", yet the decoded envelope still goes back
      // to the caller.
      ok = ok && decoded && decoded->Code == "0";
      return decoded;
    }
  }();
  // The call is named by its path: a fixed few.
  if (auto& m = services_.metrics) m->GatewayRequest(path, ok ? "ok" : "error", std::chrono::steady_clock::now() - start);
  return answer;
}

std::string TokenOf(const http::Context& ctx) { return ctx.RequestHeaders.Get("authToken"); }

// Quotes and backslashes are dropped so that the text cannot end its quoted literal early: a"b is
// searched as "ab" in all four fields.
std::string SearchExpression(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '"' && c != '\\') s.push_back(c);
  return "@{(ip ~ \"" + s + "\" or agentStatus ~ \"" + s + "\" or osInfo ~ \"" + s + "\" or architecture ~ \"" + s +
         "\")}";
}

// An envelope with a Code other than "0" comes back as a value, not an error, so the caller has to
// check Code.
Result<model::HostListsResponse> Gateway::GetHostLists(const std::string& token, const std::string& search) const {
  // Parameters in name order.
  return ask<model::HostListsResponse>("GET", "/api/hosts/list",
                                       {{"paged", "false"}, {"search", SearchExpression(search)}}, token,
                                       {{"Accept", "application/json"}});
}

// Asks for the raw response, so the body is not decoded; errors come only from a refusal, the
// look-up or the transport.
vorn::Error Gateway::RunScripts(const std::string& token, const model::MonitorOptRequest& req) const {
  auto res = ask<http::ClientResponse>("POST", "/api/hosts/runScript", {}, token,
                                       {{"Content-Type", "application/json"}}, utils::MarshalJSON(model::ToJSON(req)));
  if (!res) return res.error();
  return {};  // any answer counts as accepted
}

vorn::Error Gateway::UpdateMonitorOptSubLog(const std::string& token, const model::UpdateSubLog& log) const {
  auto answer = ask<model::UpdateSubLogResponse>("POST", "/api/hosts/runScript/logUpdate", {}, token,
                                                 {{"Content-Type", "application/json"}},
                                                 utils::MarshalJSON(model::ToJSON(log)));
  if (!answer) return answer.error();
  // Here a Code other than "0" does become an error, carrying the gateway's own message.
  if (answer->Code != "0") return vorn::Error(answer->Message);
  logger::Info("修改日志返回Response:{%s %s {%s}}", answer->Code.c_str(), answer->Message.c_str(),
               answer->Data.Detail.c_str());
  return {};
}

Result<model::BatchesResponse> Gateway::GetBatches(const std::string& token) const {
  return ask<model::BatchesResponse>("GET", "/api/batches",
                                     {{"paged", "false"}, {"sortBy", "id"}, {"sortOrder", "desc"}}, token,
                                     {{"Content-Type", "application/json"}});
}

Result<model::BatchListsResponse> Gateway::GetBatchHostsBybatchId(const std::string& token,
                                                                  const std::string& batchId) const {
  return ask<model::BatchListsResponse>("GET", "/api/batches/ipList", {{"id", batchId}}, token,
                                        {{"Content-Type", "application/json"}});
}

// The header holds percent-encoded JSON, so it is unescaped before it is parsed; each step has its
// own error prefix.
Result<model::UserInfo> GetUserInfo(const http::Context& ctx) {
  auto text = utils::url::QueryUnescapeStrict(ctx.RequestHeaders.Get("user"));
  if (!text) return vorn::Error("user解码失败: " + text.error().text());
  auto user = model::Unmarshal<model::UserInfo>(*text);
  if (!user) return vorn::Error("反序列化user失败: " + user.error().text());
  return user;
}

}  // namespace vorn::service
