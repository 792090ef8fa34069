#include "server/nacosregistry/remote_config.hpp"

#include <memory>
#include <mutex>

#include "server/config/config.hpp"
#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/utils/strings.hpp"
#include "server/utils/escape.hpp"

namespace vorn::nacosregistry {
namespace {

std::mutex gReloadMu;  // notifications are applied one at a time
SectionReload gDBReload;
SectionReload gRedisReload;

}  // namespace

std::string DefaultServerConfig(const config::Install& install) {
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

void SetDBReload(SectionReload f) {
  std::lock_guard lock(gReloadMu);
  gDBReload = std::move(f);
}

void SetRedisReload(SectionReload f) {
  std::lock_guard lock(gReloadMu);
  gRedisReload = std::move(f);
}

vorn::Error PublishServerConfig(NacosClient& client) {
  auto got = client.ConfigClient->GetConfig(kRemoteDataId, kDefaultGroup);
  if (!got) {
    logger::Debug("nacos: get %s failed: %s", kRemoteDataId, got.error().text().c_str());
    return vorn::Error("拉取nacos yaml配置失败");
  }
  std::string content = *got;
  if (utils::TrimSpace(content).empty()) {
    logger::Stdout("未找到配置，发布默认配置\n");
    auto conf = config::LocalConf();
    content = DefaultServerConfig(conf ? conf->Install : config::Install{});
    auto ok = client.ConfigClient->PublishConfig(kRemoteDataId, kDefaultGroup, content, "yaml");
    if (!ok || !*ok) {
      return vorn::Error("发布默认的yaml配置失败: " + (ok ? std::string() : ok.error().text()));
    }
    logger::Stdout("yaml config published successfully: true");
  }
  auto conf = std::make_shared<config::RemoteConfig>();
  if (auto err = config::ParseRemoteConfig(content, *conf)) {
    return vorn::Error("解析nacos yaml配置失败: " + err.text());
  }
  config::SetRemoteConf(std::move(conf));
  return client.ConfigClient->ListenConfig(kRemoteDataId, kDefaultGroup, content,
                                           [](const std::string&, const std::string&, const std::string&,
                                              const std::string& data) { OnRemoteConfigChange(data); });
}

void OnRemoteConfigChange(const std::string& content) {
  std::lock_guard lock(gReloadMu);
  auto next = std::make_shared<config::RemoteConfig>();
  if (auto err = config::ParseRemoteConfig(content, *next)) {
    logger::Error("配置更新解析失败: %s", err.text().c_str());
    return;
  }
  auto old = config::RemoteConf();
  config::SetRemoteConf(next);
  const config::RemoteConfig empty;
  const config::RemoteConfig& before = old ? *old : empty;

  if (!(before.Log == next->Log)) {
    if (auto err = logger::LogInit(*next)) {
      logger::Error("logger 加载更新失败: %s", err.text().c_str());
      return;
    }
    logger::Debug("log config hot-reload success");
  }
  if (!(before.DBServer == next->DBServer) && gDBReload) {
    if (auto err = gDBReload(*next)) {
      logger::Error("postgresql 加载更新失败: %s", err.text().c_str());
      return;
    }
    logger::Debug("postgresql db config hot-reload success");
  }
  if (!(before.RedisServer == next->RedisServer) && gRedisReload) {
    if (auto err = gRedisReload(*next)) {
      logger::Error("redis 加载更新失败: %s", err.text().c_str());
      return;
    }
    logger::Debug("redis db config hot-reload success");
  }
  logger::Debug("远程yaml加载更新成功");
}

}  // namespace vorn::nacosregistry
