/*
 * Talks to the server over HTTP through one Transport, which picks a server, adds the namespace
 * and access token, and returns the raw response. ConfigClient and NamingClient build the
 * parameters, pass them to Transport::Call and turn the status and body into results. Listening
 * for configuration changes runs on a detached thread that shares the Listening state with its
 * ConfigClient; that state is guarded by its own mutex, and the token by another. NewTransport
 * comes first, since both clients need its result.
 */
#include "server/nacosregistry/nacos_client.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "server/http/client.hpp"
#include "server/logger/logger.hpp"
#include "server/nacosregistry/nacos_answers.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacos {
namespace json = boost::json;

std::string MD5Hex(const std::string& text) {
  // libcrypto's digest interface (the library is loaded anyway, through the database client).
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string, not an error.
  if (EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xAF is written as "af".
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

// Server selection and the access token shared by the configuration and naming clients.
class Transport {
 public:
  Transport(std::vector<ServerConfig> servers, ClientConfig conf) : servers_(std::move(servers)), conf_(std::move(conf)) {}

  const ClientConfig& Conf() const { return conf_; }

  // Calls path (below the context path) with the parameters in the query string, or in a
  // form body for POST. The access token is added and renewed as needed.
  Result<http::ClientResponse> Call(const std::string& method, const std::string& path, http::Params params,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                    http::Params headers = {}) {
    // Zero stands for the configured timeout, so callers with no special need leave the argument
    // out.
    if (timeout.count() == 0) timeout = conf_.Timeout;
    // Paths containing "/cs/" name the namespace "tenant", the others "namespaceId". A value the
    // caller has already put in params is kept, which is how GetAllServicesInfo can ask about
    // another namespace.
    if (!conf_.NamespaceId.empty()) {
      bool has = false;
      for (auto& [k, v] : params) has |= (k == "tenant" || k == "namespaceId");
      if (!has) params.emplace_back(path.find("/cs/") != std::string::npos ? "tenant" : "namespaceId", conf_.NamespaceId);
    }
    // The first round may use the cached token and the second forces a new login. A 403 in the
    // second round, or without a user name, is returned as an ordinary response for the caller to
    // report.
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

 private:
  // Tries the servers in turn until one answers. An HTTP response of whatever status ends the
  // loop, even a 500; the next server is tried when http::Do itself fails. If none answers, the
  // last failure is returned.
  Result<http::ClientResponse> callServers(const std::string& method, const std::string& path,
                                           const http::Params& params, const std::string& token,
                                           std::chrono::milliseconds timeout, const http::Params& headers) {
    http::Params all = params;
    if (!token.empty()) all.emplace_back("accessToken", token);
    vorn::Error last("no server available");
    size_t n = servers_.size();
    // The modulo needs at least one server, which NewTransport ensures. With three servers and
    // next_ at 2, the order is 2, 0, 1.
    size_t start = next_.load() % n;
    for (size_t i = 0; i < n; ++i) {
      const auto& s = servers_[(start + i) % n];
      http::ClientRequest req;
      req.Method = method;
      utils::url::Url url{"http", hostPort(s), s.ContextPath + path, {}};
      req.Timeout = timeout;
      // A long poll passes a long total timeout; the cap keeps an unreachable server from holding
      // up the connect step for that long.
      req.ConnectTimeout = std::min(timeout, conf_.Timeout);
      req.Headers = headers;
      req.Headers.emplace_back("User-Agent", "vorn-plugin-monitor");
      // POST and PUT carry the parameters, token included, in the form body; other methods carry
      // them in the query string.
      if (method == "POST" || method == "PUT") {
        req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        req.Body = utils::url::FormEncode(all);
      } else {
        url.Query = all;
      }
      req.URL = url.String();
      auto res = http::Do(req);
      if (res) {
        // Later calls start with the server that answered.
        next_.store((start + i) % n);
        return res;
      }
      last = res.error();
    }
    // This may store n itself; the modulo at the next load brings it back into range.
    next_.store(start + 1);
    return last;
  }

  static std::string hostPort(const ServerConfig& s) {
    return utils::url::JoinHostPort(s.IpAddr, std::to_string(s.Port));
  }

  // The current token, logging in when there is none, it is about to expire, or force is set.
  Result<std::string> accessToken(bool force) {
    // Without a user name there is no login, and callServers leaves the empty token out of the
    // request.
    if (conf_.Username.empty()) return std::string();
    // The lock is held through the login request, so callers arriving meanwhile wait and then find
    // the new token instead of logging in themselves.
    std::lock_guard lock(tokenMu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && !token_.empty() && now < renewAt_) return token_;
    http::Params form{{"username", conf_.Username}, {"password", conf_.Password}};
    vorn::Error last("no server available");
    // Login goes through the list from the first server and does not follow next_.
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
      LoginAnswer login;
      auto err = ReadLoginAnswer(res->Body, login);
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

  std::vector<ServerConfig> servers_;
  ClientConfig conf_;
  // Index hint for the server to try first. Load and store are separate steps, so concurrent calls
  // may overwrite each other's choice, which changes the starting point and nothing else.
  std::atomic<size_t> next_{0};
  // Guards token_ and renewAt_.
  std::mutex tokenMu_;
  std::string token_;
  // Counted from before the login request was sent. A lifetime of 18000 s gives 18000 - 1800 =
  // 16200 s; a lifetime of zero still gives one second.
  std::chrono::steady_clock::time_point renewAt_{};
};

Result<std::shared_ptr<Transport>> NewTransport(std::vector<ServerConfig> servers, ClientConfig conf) {
  if (servers.empty()) return vorn::Error("server configs not found in properties");
  // mkdir creates one level, and its result is ignored: a directory that already exists, or one
  // that cannot be made, does not stop the client.
  for (const auto* dir : {&conf.LogDir, &conf.CacheDir})
    if (!dir->empty()) ::mkdir(dir->c_str(), 0755);
  return std::make_shared<Transport>(std::move(servers), std::move(conf));
}

namespace {

// Quotes at most the first 200 bytes of the body, as in "register instance failed: status 500,
// reason"; an empty body adds nothing after the status.
vorn::Error statusError(const std::string& what, const http::ClientResponse& res) {
  std::string body = res.Body.substr(0, 200);
  return vorn::Error(what + " failed: status " + std::to_string(res.Status) + (body.empty() ? "" : ", " + body));
}

}  // namespace

// ---- configuration ----

struct ConfigClient::Listening {
  struct Entry {
    // md5 belongs to the content the listener last got, or at first to the content the caller
    // already knew. It is sent with each poll and decides whether the listener is called.
    std::string dataId, group, md5;
    ConfigListener listener;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;
  // Set by the first ListenConfig call, so one client never runs two polling threads.
  bool started = false;
  bool stopped = false;
};

ConfigClient::ConfigClient(std::shared_ptr<Transport> t) : t_(std::move(t)), listening_(std::make_shared<Listening>()) {}

// Does not wait for the thread. A thread pausing after a failure wakes and ends; one inside a
// request finishes that round first and may still call listeners, so what a listener captures has
// to outlive the client.
ConfigClient::~ConfigClient() {
  std::lock_guard lock(listening_->mu);
  listening_->stopped = true;
  listening_->cv.notify_all();
}

// A 404 is a success with empty text, so a missing document and an empty one look the same to the
// caller.
Result<std::string> ConfigClient::GetConfig(const std::string& dataId, const std::string& group) {
  auto res = t_->Call("GET", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}});
  if (!res) return res.error();
  if (res->Status == 200) return std::move(res->Body);
  if (res->Status == 404) return std::string();
  return statusError("get config " + dataId, *res);
}

// An error means no answer or a status other than 200. With status 200 the result depends on the
// body: "true", with surrounding blanks allowed, gives true and other text gives false.
Result<bool> ConfigClient::PublishConfig(const std::string& dataId, const std::string& group,
                                         const std::string& content, const std::string& type) {
  auto res = t_->Call("POST", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}, {"content", content}, {"type", type}});
  if (!res) return res.error();
  if (res->Status != 200) return statusError("publish config " + dataId, *res);
  return utils::TrimSpace(res->Body) == "true";
}

Result<bool> ConfigClient::DeleteConfig(const std::string& dataId, const std::string& group) {
  auto res = t_->Call("DELETE", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}});
  if (!res) return res.error();
  if (res->Status != 200) return statusError("delete config " + dataId, *res);
  return utils::TrimSpace(res->Body) == "true";
}

// Adds an entry and starts the thread on the first call; later calls just add to the list. The
// thread copies the list at the start of a round, so an entry added during a held poll is first
// sent in the next one.
vorn::Error ConfigClient::ListenConfig(const std::string& dataId, const std::string& group,
                                       const std::string& currentContent, ConfigListener listener) {
  auto L = listening_;
  std::lock_guard lock(L->mu);
  L->entries.push_back({dataId, group, MD5Hex(currentContent), std::move(listener)});
  if (L->started) return {};
  L->started = true;
  auto t = t_;
  // The long-poll loop owns its own thread; it keeps the transport and the listening state
  // alive, and ends with the process.
  std::thread([L, t] {
    using namespace std::chrono;
    // Pause before the next round: 1000 ms after the first failure, then 2000, then 3000 for as
    // long as failures go on. A good answer sets it back to zero.
    milliseconds backoff{0};
    // Keeps an outage to one error line, and one info line when polling works again.
    bool reportedDown = false;
    while (true) {
      std::string listening;
      {
        std::unique_lock lk(L->mu);
        // wait_for releases the mutex while it waits, so entries can be added meanwhile, and the
        // destructor's notify cuts the pause short.
        if (backoff.count() > 0) L->cv.wait_for(lk, backoff, [&] { return L->stopped; });
        if (L->stopped) return;
        for (const auto& e : L->entries) {
          // One entry reads dataId^2group^2md5^1, or dataId^2group^2md5^2namespace^1 when a
          // namespace is configured.
          listening += e.dataId + '\x02' + e.group + '\x02' + e.md5;
          if (!t->Conf().NamespaceId.empty()) listening += '\x02' + t->Conf().NamespaceId;
          listening += '\x01';
        }
      }
      // The request must outlast the server's hold, or a quiet poll would count as a failure. With
      // the defaults that is 30000 + 1000 + 5000 = 36000 ms.
      const auto hold = t->Conf().LongPollTimeout;
      auto res = t->Call("POST", "/v1/cs/configs/listener", {{"Listening-Configs", listening}},
                         hold + t->Conf().Timeout + milliseconds(5000),
                         {{"Long-Pulling-Timeout", std::to_string(hold.count())}});
      if (!res || res->Status != 200) {
        if (!reportedDown) {
          logger::Error("nacos: listening for configuration changes failed, retrying: %s",
                        res ? ("status " + std::to_string(res->Status)).c_str() : res.error().text().c_str());
          reportedDown = true;
        }
        // Short and capped: a change published while the center was away is picked up within
        // a few seconds of its return; one refused connection every 3 s costs nothing.
        backoff = std::min<milliseconds>(milliseconds(3000), backoff.count() ? backoff * 2 : milliseconds(1000));
        continue;
      }
      if (reportedDown) logger::Info("nacos: listening for configuration changes again");
      reportedDown = false;
      backoff = milliseconds(0);
      // The answer names the changed documents: dataId^2group[^2tenant]^1 ..., URL-encoded.
      std::string body = utils::url::QueryUnescape(utils::TrimSpace(res->Body));
      for (const auto& item : utils::Split(body, "\x01")) {
        // The separator after the last document leaves an empty piece at the end of the split.
        if (item.empty()) continue;
        auto parts = utils::Split(item, "\x02");
        if (parts.size() < 2) continue;
        const std::string& dataId = parts[0];
        const std::string& group = parts[1];
        std::string tenant = parts.size() > 2 ? parts[2] : std::string();
        // A short-lived client used for its GetConfig. It has a Listening of its own, so its
        // destructor does not stop this loop. The fetch uses the transport's namespace; the tenant
        // from the answer is just passed on to the listeners.
        ConfigClient client(t);
        auto content = client.GetConfig(dataId, group);
        if (!content) {
          logger::Error("nacos: fetching changed configuration %s failed: %s", dataId.c_str(),
                        content.error().text().c_str());
          continue;  // the unchanged MD5 makes the next poll report it again
        }
        std::string md5 = MD5Hex(*content);
        // Callbacks are copied under the lock and run after it is released. A listener may
        // therefore call ListenConfig, which takes the same mutex and could otherwise deadlock.
        std::vector<ConfigListener> callbacks;
        {
          std::lock_guard lk(L->mu);
          for (auto& e : L->entries) {
            // An entry that already has this content is skipped, while two entries for the same
            // document are both served. The MD5 is stored before the callback runs, so a listener
            // that throws is not called again for the same content.
            if (e.dataId == dataId && e.group == group && e.md5 != md5) {
              e.md5 = md5;
              callbacks.push_back(e.listener);
            }
          }
        }
        for (auto& cb : callbacks) {
          // An exception leaving the thread function would end the process. A std::exception from
          // one listener is logged, and the remaining ones still run.
          try {
            cb(tenant, group, dataId, *content);
          } catch (const std::exception& ex) {
            logger::Error("nacos: configuration listener failed: %s", ex.what());
          }
        }
      }
    }
  }).detach();
  return {};
}

// ---- naming ----

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// An empty group and "orders" give "DEFAULT_GROUP@@orders", the form that plainServiceName undoes
// when answers are read.
std::string groupedName(const std::string& group, const std::string& service) {
  return (group.empty() ? "DEFAULT_GROUP" : group) + "@@" + service;
}

// {"a", "b"} becomes "a,b", and an empty list becomes an empty text.
std::string joinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const auto& c : clusters) out += (out.empty() ? "" : ",") + c;
  return out;
}

}  // namespace

NamingClient::NamingClient(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

// The service name is the one value checked here; address and port go out as given. An empty group
// or cluster is replaced by its default name.
Result<bool> NamingClient::RegisterInstance(const RegisterInstanceParam& p) {
  if (p.ServiceName.empty()) return vorn::Error("serviceName cannot be empty!");
  json::object meta;
  for (const auto& [k, v] : p.Metadata) meta[k] = v;
  char weight[32];
  // %g writes 1.0 as "1" and 0.5 as "0.5", with at most six significant digits, which fits the
  // buffer.
  std::snprintf(weight, sizeof weight, "%g", p.Weight);
  http::Params params{{"serviceName", groupedName(p.GroupName, p.ServiceName)},
                      {"groupName", p.GroupName.empty() ? "DEFAULT_GROUP" : p.GroupName},
                      {"clusterName", p.ClusterName.empty() ? "DEFAULT" : p.ClusterName},
                      {"ip", p.Ip},
                      {"port", std::to_string(p.Port)},
                      {"weight", weight},
                      {"enable", boolText(p.Enable)},
                      {"enabled", boolText(p.Enable)},
                      {"healthy", boolText(p.Healthy)},
                      {"ephemeral", boolText(p.Ephemeral)},
                      {"metadata", json::serialize(meta)}};
  auto res = t_->Call("POST", "/v1/ns/instance", params);
  if (!res) return res.error();
  if (res->Status != 200) return statusError("register instance", *res);
  return true;
}

// Fills in the same default group and cluster as RegisterInstance, so an instance registered with
// those left empty can be removed with them left empty.
Result<bool> NamingClient::DeregisterInstance(const DeregisterInstanceParam& p) {
  http::Params params{{"serviceName", groupedName(p.GroupName, p.ServiceName)},
                      {"groupName", p.GroupName.empty() ? "DEFAULT_GROUP" : p.GroupName},
                      {"clusterName", p.Cluster.empty() ? "DEFAULT" : p.Cluster},
                      {"ip", p.Ip},
                      {"port", std::to_string(p.Port)},
                      {"ephemeral", boolText(p.Ephemeral)}};
  auto res = t_->Call("DELETE", "/v1/ns/instance", params);
  if (!res) return res.error();
  if (res->Status != 200) return statusError("deregister instance", *res);
  return true;
}

// Returns the list as read, with disabled, unhealthy and zero-weight instances included;
// SelectInstances is the filtered variant.
Result<std::vector<Instance>> NamingClient::GetService(const std::string& serviceName,
                                                       const std::vector<std::string>& clusters,
                                                       const std::string& group) {
  auto res = t_->Call("GET", "/v1/ns/instance/list",
                      {{"serviceName", groupedName(group, serviceName)},
                       {"groupName", group.empty() ? "DEFAULT_GROUP" : group},
                       {"clusters", joinClusters(clusters)},
                       {"healthyOnly", "false"}});
  if (!res) return res.error();
  if (res->Status != 200) return statusError("get service " + serviceName, *res);
  return ReadInstanceList(res->Body);
}

Result<ServiceList> NamingClient::GetAllServicesInfo(const std::string& nameSpace, const std::string& group,
                                                     uint32_t pageNo, uint32_t pageSize) {
  // Zero means unset for both: page 1, and 10 names to a page.
  http::Params params{{"pageNo", std::to_string(pageNo == 0 ? 1 : pageNo)},
                      {"pageSize", std::to_string(pageSize == 0 ? 10 : pageSize)},
                      {"groupName", group.empty() ? "DEFAULT_GROUP" : group}};
  // Set here, it keeps Call from adding the configured namespace; left empty, the configured one
  // applies.
  if (!nameSpace.empty()) params.emplace_back("namespaceId", nameSpace);
  auto res = t_->Call("GET", "/v1/ns/service/list", params);
  if (!res) return res.error();
  if (res->Status != 200) return statusError("list services", *res);
  return ReadServiceList(res->Body);
}

Result<std::vector<Instance>> NamingClient::SelectInstances(const std::string& serviceName, const std::string& group,
                                                            const std::vector<std::string>& clusters,
                                                            bool healthyOnly) {
  auto res = t_->Call("GET", "/v1/ns/instance/list",
                      {{"serviceName", groupedName(group, serviceName)},
                       {"groupName", group.empty() ? "DEFAULT_GROUP" : group},
                       {"clusters", joinClusters(clusters)},
                       {"healthyOnly", boolText(healthyOnly)}});
  if (!res) return res.error();
  if (res->Status != 200) return statusError("select instances " + serviceName, *res);
  auto all = ReadInstanceList(res->Body);
  if (!all) return all.error();
  std::vector<Instance> out;
  // Disabled instances and those with no positive weight are dropped in either mode; unhealthy
  // ones are dropped just when healthyOnly is set.
  for (auto& in : *all)
    if (in.Enabled && in.Weight > 0 && (!healthyOnly || in.Healthy)) out.push_back(std::move(in));
  if (out.empty()) return vorn::Error("instance list is empty!");
  return out;
}

// Picks a point on a line made of the weights laid end to end. With weights 1 and 3 and a pick of
// 2.5, the first is passed over (2.5 is not below 1), leaving 1.5, which is below 3, so the second
// is chosen.
Result<Instance> NamingClient::SelectOneHealthyInstance(const std::string& serviceName, const std::string& group,
                                                        const std::vector<std::string>& clusters) {
  auto list = SelectInstances(serviceName, group, clusters, true);
  if (!list) return list.error();
  double total = 0;
  // The sum is above zero, because SelectInstances fails on an empty result and keeps positive
  // weights only.
  for (const auto& in : *list) total += in.Weight;
  // A generator per thread, seeded once, so concurrent callers share no state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double pick = std::uniform_real_distribution<double>(0, total)(rng);
  for (const auto& in : *list) {
    if (pick < in.Weight) return in;
    pick -= in.Weight;
  }
  // Reached when rounding in the subtractions leaves pick just past the last weight.
  return list->back();
}

}  // namespace vorn::nacos
