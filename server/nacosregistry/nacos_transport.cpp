#include "server/nacosregistry/nacos_transport.hpp"

#include <sys/stat.h>

#include "server/logger/logger.hpp"
#include "server/nacosregistry/nacos_answers.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacos {
namespace {

std::string hostPort(const ServerConfig& s) { return utils::url::JoinHostPort(s.IpAddr, std::to_string(s.Port)); }

}  // namespace

Result<http::ClientResponse> Transport::Call(const std::string& method, const std::string& path, http::Params params,
                                             std::chrono::milliseconds timeout, http::Params headers) {
  if (timeout.count() == 0) timeout = conf_.Timeout;
  if (!conf_.NamespaceId.empty()) {
    bool has = false;
    for (auto& [k, v] : params) has |= (k == "tenant" || k == "namespaceId");
    if (!has) params.emplace_back(path.find("/cs/") != std::string::npos ? "tenant" : "namespaceId", conf_.NamespaceId);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = accessToken(attempt > 0);
    if (!token) return token.error();
    auto res = callServers(method, path, params, *token, timeout, headers);
    // A token the server no longer accepts: log in again once.
    if (res && res->Status == 403 && !conf_.Username.empty() && attempt == 0) continue;
    return res;
  }
  return Error("unreachable");
}

Result<http::ClientResponse> Transport::callServers(const std::string& method, const std::string& path,
                                                    const http::Params& params, const std::string& token,
                                                    std::chrono::milliseconds timeout, const http::Params& headers) {
  http::Params all = params;
  if (!token.empty()) all.emplace_back("accessToken", token);
  vorn::Error last("no server available");
  size_t n = servers_.size();
  size_t start = next_.load() % n;
  for (size_t i = 0; i < n; ++i) {
    const auto& s = servers_[(start + i) % n];
    http::ClientRequest req;
    req.Method = method;
    utils::url::Url url{"http", hostPort(s), s.ContextPath + path, {}};
    req.Timeout = timeout;
    req.ConnectTimeout = std::min(timeout, conf_.Timeout);
    req.Headers = headers;
    req.Headers.emplace_back("User-Agent", "vorn-plugin-monitor");
    if (method == "POST" || method == "PUT") {
      req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.Body = utils::url::FormEncode(all);
    } else {
      url.Query = all;
    }
    req.URL = url.String();
    auto res = http::Do(req);
    if (res) {
      next_.store((start + i) % n);
      return res;
    }
    last = res.error();
  }
  next_.store(start + 1);
  return last;
}

Result<std::string> Transport::accessToken(bool force) {
  if (conf_.Username.empty()) return std::string();
  std::lock_guard lock(tokenMu_);
  auto now = std::chrono::steady_clock::now();
  if (!force && !token_.empty() && now < renewAt_) return token_;
  http::Params form{{"username", conf_.Username}, {"password", conf_.Password}};
  vorn::Error last("no server available");
  for (const auto& s : servers_) {
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = utils::url::Url{"http", hostPort(s), s.ContextPath + "/v1/auth/login", {}}.String();
    req.Timeout = conf_.Timeout;
    req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "vorn-plugin-monitor"}};
    req.Body = utils::url::FormEncode(form);
    auto res = http::Do(req);
    if (!res) {
      last = res.error();
      continue;
    }
    if (res->Status != 200) {
      last = vorn::Error("login failed: status " + std::to_string(res->Status));
      continue;
    }
    auto [login, err] = ReadLoginAnswer(res->Body);
    if (login.accessToken) token_ = *login.accessToken;
    if (err) {
      last = err;
      continue;
    }
    // Renew once nine tenths of the lifetime have passed.
    renewAt_ = now + std::chrono::seconds(std::max<int64_t>(1, login.tokenTtl - login.tokenTtl / 10));
    logger::Debug("nacos: logged in as %s", conf_.Username.c_str());
    return token_;
  }
  return last;
}

Result<std::shared_ptr<Transport>> NewTransport(std::vector<ServerConfig> servers, ClientConfig conf) {
  if (servers.empty()) return vorn::Error("server configs not found in properties");
  for (const auto* dir : {&conf.LogDir, &conf.CacheDir})
    if (!dir->empty()) ::mkdir(dir->c_str(), 0755);
  return std::make_shared<Transport>(std::move(servers), std::move(conf));
}

vorn::Error StatusError(const std::string& what, const http::ClientResponse& res) {
  std::string body = res.Body.substr(0, 200);
  return vorn::Error(what + " failed: status " + std::to_string(res.Status) + (body.empty() ? "" : ", " + body));
}

}  // namespace vorn::nacos
