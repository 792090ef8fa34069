/*
 * Keeps the process's parsed remote configuration in step with one YAML document held in Nacos.
 * PublishServerConfig does the first load and ends by registering a listener, which passes each
 * later document to OnRemoteConfigChange. Both parse into a fresh object and install it only once
 * parsing succeeds, so a malformed document leaves the current configuration in place.
 */
#include "server/nacosregistry/remote_config.hpp"

#include <memory>

#include "server/config/config.hpp"
#include "server/global/services.hpp"
#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/escape.hpp"

namespace vorn::nacosregistry {
std::string DefaultServerConfig(const config::Install& install) {
  // The passwords go through YamlScalar instead of being joined in raw, since characters such as #
  // or : could change how the YAML is read.
  return "\n"
         "log:\n"
         "  level: debug\n"
         "  driver: file  #可选stdout和file。stdout:输出到终端控制台;file:输出到path下的指定文件。\n"
         "  path: ./log/vorn-monitor.log\n"
         "  max_file: 3\n"
         "  max_size: 10485760\n"
         "http_server:\n"
         "  server_name: vorn-plugin-monitor #微服务组件名字\n"
         "psql_server:\n"
         "  db_addr: localhost\n"
         "  port: 5432  #postgresql默认端口是5432\n"
         "  user_name: zelta\n"
         "  password: " +
         utils::YamlScalar(install.DefaultDBPassword) +
         "\n"
         "  data_base: vorn_plugin_monitor #数据库名字\n"
         "redis_server:\n"
         "  deploy_mode: standalone #分为单机模式和哨兵模式:standalone、sentinel\n"
         "  host: 127.0.0.1:6379\n"
         "  sentinel_hosts: 127.0.0.1:26379,127.0.0.2:26379,127.0.0.3:26379\n"
         "  master_name: mymaster\n"
         "  password: " +
         utils::YamlScalar(install.DefaultRedisPassword) +
         "\n"
         "  defaultDB: 0\n"
         "  dialTimeout: 5s #redis连接超时时间.默认5s\n";
}

vorn::Error PublishServerConfig(NacosClient& client) {
  auto got = client.ConfigClient->GetConfig(kRemoteDataId, kDefaultGroup);
  if (!got) {
    logger::Debug("nacos: get %s failed: %s", kRemoteDataId, got.error().text().c_str());
    return vorn::Error("拉取nacos yaml配置失败");
  }
  // A failed read has already returned, so the default is published only over a document that was
  // read and found blank; whitespace alone counts as blank.
  std::string content = *got;
  if (utils::TrimSpace(content).empty()) {
    logger::Stdout("未找到配置，发布默认配置\n");
    auto conf = config::LocalConf();
    // Reassigning content makes the parse and the listener below work on the text just published.
    content = DefaultServerConfig(conf ? conf->Install : config::Install{});
    auto ok = client.ConfigClient->PublishConfig(kRemoteDataId, kDefaultGroup, content, "yaml");
    // Publishing fails in two ways, an error or a plain false; only the error has text to append.
    if (!ok || !*ok) {
      return vorn::Error("发布默认的yaml配置失败: " + (ok ? std::string() : ok.error().text()));
    }
    logger::Stdout("yaml config published successfully: true");
  }
  auto conf = std::make_shared<config::RemoteConfig>();
  if (auto err = config::ParseRemoteConfig(content, *conf)) {
    return vorn::Error("解析nacos yaml配置失败: " + err.text());
  }
  // Installed before listening, so a change finds this configuration as its old one.
  config::SetRemoteConf(std::move(conf));
  return client.ConfigClient->ListenConfig(kRemoteDataId, kDefaultGroup, content,
                                           [](const std::string&, const std::string&, const std::string&,
                                              const std::string& data) { OnRemoteConfigChange(data); });
}

void OnRemoteConfigChange(const std::string& content) {
  auto& shared = global::Shared();
  auto serial = shared.configChanges.Serialize();
  auto next = std::make_shared<config::RemoteConfig>();
  if (auto err = config::ParseRemoteConfig(content, *next)) {
    logger::Error("配置更新解析失败: %s", err.text().c_str());
    return;
  }
  auto old = config::RemoteConf();
  // The swap comes before the subscribers run and is not undone when one fails; only the success
  // line is skipped then.
  config::SetRemoteConf(next);
  const config::RemoteConfig empty;
  // Each subscriber logs its own outcome; the first failure ends the change.
  if (shared.configChanges.Publish(old ? *old : empty, *next)) return;
  logger::Debug("远程yaml加载更新成功");
}

}  // namespace vorn::nacosregistry
