// The configuration client: documents read, published and deleted, and watched through the
// center's long-poll listener on a thread of its own.
#include "server/nacosregistry/nacos_client.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/logger/logger.hpp"
#include "server/nacosregistry/nacos_transport.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/timeouts.hpp"
#include "server/utils/url.hpp"

namespace vorn::nacos {

std::string MD5Hex(const std::string& text) {
  // libcrypto's digest interface (the library is loaded anyway, through the database client).
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}
struct ConfigClient::Listening {
  struct Entry {
    std::string dataId, group, md5;
    ConfigListener listener;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entries;
  bool started = false;
  bool stopped = false;
  // One fetch-compare-notify of changed documents at a time, whether the long poll or a
  // request to check now started it: a change is handed to its listeners once.
  std::mutex applyMu;
};

namespace {

using Listening = std::shared_ptr<ConfigClient::Listening>;

// The long poll's request value: dataId^2group^2md5[^2tenant]^1 for each watched document.
std::string listeningConfigs(ConfigClient::Listening& L, const Transport& t) {
  std::string listening;
  for (const auto& e : L.entries) {
    listening += e.dataId + '\x02' + e.group + '\x02' + e.md5;
    if (!t.Conf().NamespaceId.empty()) listening += '\x02' + t.Conf().NamespaceId;
    listening += '\x01';
  }
  return listening;
}

// Reads a document and hands it to the listeners whose last seen content differs.
vorn::Error applyChange(const Listening& L, const std::shared_ptr<Transport>& t, const std::string& dataId,
                        const std::string& group, const std::string& tenant) {
  std::lock_guard apply(L->applyMu);
  ConfigClient client(t);
  auto content = client.GetConfig(dataId, group);
  if (!content) return content.error();
  std::string md5 = MD5Hex(*content);
  std::vector<ConfigListener> callbacks;
  {
    std::lock_guard lk(L->mu);
    for (auto& e : L->entries) {
      if (e.dataId == dataId && e.group == group && e.md5 != md5) {
        e.md5 = md5;
        callbacks.push_back(e.listener);
      }
    }
  }
  for (auto& cb : callbacks) {
    try {
      cb(tenant, group, dataId, *content);
    } catch (const std::exception& ex) {
      logger::Error("nacos: configuration listener failed: %s", ex.what());
    }
  }
  return {};
}

// Applies each document a long-poll answer names: dataId^2group[^2tenant]^1 ..., URL-encoded.
void applyAnswer(const Listening& L, const std::shared_ptr<Transport>& t, const std::string& answer) {
  std::string body = utils::url::QueryUnescape(utils::TrimSpace(answer));
  for (const auto& item : utils::Split(body, "\x01")) {
    if (item.empty()) continue;
    auto parts = utils::Split(item, "\x02");
    if (parts.size() < 2) continue;
    std::string tenant = parts.size() > 2 ? parts[2] : std::string();
    if (auto err = applyChange(L, t, parts[0], parts[1], tenant)) {
      // The unchanged MD5 makes the next poll report it again.
      logger::Error("nacos: fetching changed configuration %s failed: %s", parts[0].c_str(), err.text().c_str());
    }
  }
}

// The long-poll loop, on a thread of its own until the client is destroyed.
void listenLoop(const Listening& L, const std::shared_ptr<Transport>& t) {
  using namespace std::chrono;
  milliseconds backoff{0};
  bool reportedDown = false;
  while (true) {
    std::string listening;
    {
      std::unique_lock lk(L->mu);
      if (backoff.count() > 0) L->cv.wait_for(lk, backoff, [&] { return L->stopped; });
      if (L->stopped) return;
      listening = listeningConfigs(*L, *t);
    }
    const auto hold = t->Conf().LongPollTimeout;
    auto res = t->Call("POST", "/v1/cs/configs/listener", {{"Listening-Configs", listening}},
                       hold + t->Conf().Timeout + timeouts::kLongPollGrace,
                       {{"Long-Pulling-Timeout", std::to_string(hold.count())}});
    if (!res || res->Status != 200) {
      if (!reportedDown) {
        logger::Error("nacos: listening for configuration changes failed, retrying: %s",
                      res ? ("status " + std::to_string(res->Status)).c_str() : res.error().text().c_str());
        reportedDown = true;
      }
      // Short and capped: a change published while the center was away is picked up within
      // a few seconds of its return; one refused connection every 3 s costs nothing.
      backoff = std::min<milliseconds>(timeouts::kListenRetryCap, backoff.count() ? backoff * 2 : timeouts::kListenRetryFirst);
      continue;
    }
    if (reportedDown) logger::Info("nacos: listening for configuration changes again");
    reportedDown = false;
    backoff = milliseconds(0);
    applyAnswer(L, t, res->Body);
  }
}

}  // namespace

ConfigClient::ConfigClient(std::shared_ptr<Transport> t) : t_(std::move(t)), listening_(std::make_shared<Listening>()) {}

ConfigClient::~ConfigClient() {
  std::lock_guard lock(listening_->mu);
  listening_->stopped = true;
  listening_->cv.notify_all();
}

Result<std::string> ConfigClient::GetConfig(const std::string& dataId, const std::string& group) {
  auto res = t_->Call("GET", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}});
  if (!res) return res.error();
  if (res->Status == 200) return std::move(res->Body);
  if (res->Status == 404) return std::string();
  return StatusError("get config " + dataId, *res);
}

Result<bool> ConfigClient::PublishConfig(const std::string& dataId, const std::string& group,
                                         const std::string& content, const std::string& type) {
  auto res = t_->Call("POST", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}, {"content", content}, {"type", type}});
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("publish config " + dataId, *res);
  return utils::TrimSpace(res->Body) == "true";
}

Result<bool> ConfigClient::DeleteConfig(const std::string& dataId, const std::string& group) {
  auto res = t_->Call("DELETE", "/v1/cs/configs", {{"dataId", dataId}, {"group", group}});
  if (!res) return res.error();
  if (res->Status != 200) return StatusError("delete config " + dataId, *res);
  return utils::TrimSpace(res->Body) == "true";
}

vorn::Error ConfigClient::ListenConfig(const std::string& dataId, const std::string& group,
                                       const std::string& currentContent, ConfigListener listener) {
  auto L = listening_;
  std::lock_guard lock(L->mu);
  L->entries.push_back({dataId, group, MD5Hex(currentContent), std::move(listener)});
  if (L->started) return {};
  L->started = true;
  // The loop keeps the transport and the listening state alive, and ends with the process.
  std::thread([L, t = t_] { listenLoop(L, t); }).detach();
  return {};
}

vorn::Error ConfigClient::CheckNow() {
  std::vector<std::pair<std::string, std::string>> watched;
  {
    std::lock_guard lock(listening_->mu);
    for (const auto& e : listening_->entries) watched.emplace_back(e.dataId, e.group);
  }
  for (const auto& [dataId, group] : watched) {
    if (auto err = applyChange(listening_, t_, dataId, group, t_->Conf().NamespaceId)) return err;
  }
  return {};
}

}  // namespace vorn::nacos
