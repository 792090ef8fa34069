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
};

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
  auto t = t_;
  // The long-poll loop owns its own thread; it keeps the transport and the listening state
  // alive, and ends with the process.
  std::thread([L, t] {
    using namespace std::chrono;
    milliseconds backoff{0};
    bool reportedDown = false;
    while (true) {
      std::string listening;
      {
        std::unique_lock lk(L->mu);
        if (backoff.count() > 0) L->cv.wait_for(lk, backoff, [&] { return L->stopped; });
        if (L->stopped) return;
        for (const auto& e : L->entries) {
          listening += e.dataId + '\x02' + e.group + '\x02' + e.md5;
          if (!t->Conf().NamespaceId.empty()) listening += '\x02' + t->Conf().NamespaceId;
          listening += '\x01';
        }
      }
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
        if (item.empty()) continue;
        auto parts = utils::Split(item, "\x02");
        if (parts.size() < 2) continue;
        const std::string& dataId = parts[0];
        const std::string& group = parts[1];
        std::string tenant = parts.size() > 2 ? parts[2] : std::string();
        ConfigClient client(t);
        auto content = client.GetConfig(dataId, group);
        if (!content) {
          logger::Error("nacos: fetching changed configuration %s failed: %s", dataId.c_str(),
                        content.error().text().c_str());
          continue;  // the unchanged MD5 makes the next poll report it again
        }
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
      }
    }
  }).detach();
  return {};
}

}  // namespace vorn::nacos
