#include "server/gateway/gateway.hpp"

#include <atomic>

#include <boost/json/value.hpp>

#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/url.hpp"

namespace vorn::service {
namespace {

std::atomic<int64_t> gTimeoutMs{10000};

// The gateway's address (ip:port): one healthy instance, asked for anew before every call.
Result<std::string> locateGateway() {
  auto nacos = nacosregistry::Nacos();
  if (!nacos) return vorn::Error("configuration center client not initialized");
  return nacosregistry::GetOneHealthyInstance(*nacos, kGatewayService);
}

// One call on a fresh connection, with the caller's token; the answer's status is not judged.
Result<http::ClientResponse> call(const std::string& method, const std::string& path, utils::url::Params query,
                                  const std::string& token, http::Params headers, std::string body = {}) {
  auto addr = locateGateway();
  if (!addr) return addr.error();
  http::ClientRequest req;
  req.Method = method;
  req.URL = utils::url::Url{"http", *addr, path, std::move(query)}.String();
  headers.emplace_back("AuthToken", token);
  req.Headers = std::move(headers);
  req.Body = std::move(body);
  req.Timeout = std::chrono::milliseconds(gTimeoutMs.load());
  req.ConnectTimeout = std::min(req.Timeout, std::chrono::milliseconds(5000));
  return http::Do(req);
}

template <class R>
Result<R> decodeAnswer(const Result<http::ClientResponse>& res) {
  if (!res) return res.error();
  R out;
  if (auto err = model::Unmarshal(res->Body, out)) return err;
  return out;
}

}  // namespace

void SetGatewayTimeout(std::chrono::milliseconds t) {
  if (t.count() > 0) gTimeoutMs.store(t.count());
}

std::string TokenOf(const http::Context& ctx) { return ctx.RequestHeaders.Get("authToken"); }

std::string SearchExpression(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '"' && c != '\\') s.push_back(c);
  return "@{(ip ~ \"" + s + "\" or agentStatus ~ \"" + s + "\" or osInfo ~ \"" + s + "\" or architecture ~ \"" + s +
         "\")}";
}

Result<model::HostListsResponse> GetHostLists(const std::string& token, const std::string& search) {
  // Parameters in name order.
  return decodeAnswer<model::HostListsResponse>(call("GET", "/api/hosts/list",
                                                     {{"paged", "false"}, {"search", SearchExpression(search)}}, token,
                                                     {{"Accept", "application/json"}}));
}

vorn::Error RunScripts(const std::string& token, const model::MonitorOptRequest& req) {
  auto res = call("POST", "/api/hosts/runScript", {}, token, {{"Content-Type", "application/json"}},
                  utils::MarshalJSON(model::ToJSON(req)));
  if (!res) return res.error();
  return {};  // any answer counts as accepted
}

vorn::Error UpdateMonitorOptSubLog(const std::string& token, const model::UpdateSubLog& log) {
  auto answer = decodeAnswer<model::UpdateSubLogResponse>(call(
      "POST", "/api/hosts/runScript/logUpdate", {}, token, {{"Content-Type", "application/json"}},
      utils::MarshalJSON(model::ToJSON(log))));
  if (!answer) return answer.error();
  if (answer->Code != "0") return vorn::Error(answer->Message);
  logger::Info("修改日志返回Response:{%s %s {%s}}", answer->Code.c_str(), answer->Message.c_str(),
               answer->Data.Detail.c_str());
  return {};
}

Result<model::BatchesResponse> GetBatches(const std::string& token) {
  return decodeAnswer<model::BatchesResponse>(call("GET", "/api/batches",
                                                   {{"paged", "false"}, {"sortBy", "id"}, {"sortOrder", "desc"}}, token,
                                                   {{"Content-Type", "application/json"}}));
}

Result<model::BatchListsResponse> GetBatchHostsBybatchId(const std::string& token, const std::string& batchId) {
  return decodeAnswer<model::BatchListsResponse>(
      call("GET", "/api/batches/ipList", {{"id", batchId}}, token, {{"Content-Type", "application/json"}}));
}

Result<model::UserInfo> GetUserInfo(const http::Context& ctx) {
  auto text = utils::url::QueryUnescapeStrict(ctx.RequestHeaders.Get("user"));
  if (!text) return vorn::Error("user解码失败: " + text.error().text());
  model::UserInfo user;
  if (auto err = model::Unmarshal(*text, user)) return vorn::Error("反序列化user失败: " + err.text());
  return user;
}

}  // namespace vorn::service
