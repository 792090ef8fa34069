// A client of the configuration center and service registry, speaking its Open API v1 over
// HTTP: login with a renewed access token, configuration get/publish/delete with long-poll
// listening, and instance registration and look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::nacos {

struct ServerConfig {
  std::string IpAddr;
  uint64_t Port = 8848;
  std::string ContextPath = "/nacos";
};

struct ClientConfig {
  std::chrono::milliseconds Timeout{1000};
  std::string NamespaceId;  // empty: the public namespace
  std::string Username;
  std::string Password;
  std::string LogDir = "./log";
  std::string CacheDir = "./cache";
  std::string LogLevel = "debug";
  bool NotLoadCacheAtStart = true;
  // How long the server may hold a listener request.
  std::chrono::milliseconds LongPollTimeout{30000};
};

struct Instance {
  std::string InstanceId;
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 0;
  bool Healthy = false;
  bool Enabled = false;
  bool Ephemeral = false;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;
  bool operator==(const Instance&) const = default;
};

struct RegisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 1.0;
  bool Enable = true;
  bool Healthy = true;
  std::map<std::string, std::string> Metadata;
  std::string ClusterName;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = false;
};

struct DeregisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  std::string Cluster;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = false;
};

struct ServiceList {
  int64_t Count = 0;
  std::vector<std::string> Doms;
};

// Called with namespace, group, data id and the whole new content.
using ConfigListener = std::function<void(const std::string&, const std::string&, const std::string&,
                                          const std::string&)>;

class Transport;

class ConfigClient {
 public:
  ConfigClient(std::shared_ptr<Transport> t);
  ~ConfigClient();
  // The stored text; empty when there is no document. An error means the server could not be asked.
  Result<std::string> GetConfig(const std::string& dataId, const std::string& group);
  Result<bool> PublishConfig(const std::string& dataId, const std::string& group, const std::string& content,
                             const std::string& type);
  Result<bool> DeleteConfig(const std::string& dataId, const std::string& group);
  // Watches a document whose current content is known; the listener runs on the client's own
  // thread after each change, one change at a time, in order.
  vorn::Error ListenConfig(const std::string& dataId, const std::string& group, const std::string& currentContent,
                           ConfigListener listener);
  // Reads every watched document now, on the caller's thread, and hands a changed one to its
  // listeners before returning, as the long poll would on hearing of the change; the first
  // failed read is returned. The long poll goes on.
  vorn::Error CheckNow();

  struct Listening;

 private:
  std::shared_ptr<Transport> t_;
  std::shared_ptr<Listening> listening_;
};

class NamingClient {
 public:
  explicit NamingClient(std::shared_ptr<Transport> t);
  Result<bool> RegisterInstance(const RegisterInstanceParam& p);
  Result<bool> DeregisterInstance(const DeregisterInstanceParam& p);
  // All instances of a service.
  Result<std::vector<Instance>> GetService(const std::string& serviceName, const std::vector<std::string>& clusters,
                                           const std::string& group);
  Result<ServiceList> GetAllServicesInfo(const std::string& nameSpace, const std::string& group, uint32_t pageNo,
                                         uint32_t pageSize);
  // The healthy, enabled instances with a positive weight; an error when there is none.
  Result<std::vector<Instance>> SelectInstances(const std::string& serviceName, const std::string& group,
                                                const std::vector<std::string>& clusters, bool healthyOnly);
  // One of them, chosen at random by weight.
  Result<Instance> SelectOneHealthyInstance(const std::string& serviceName, const std::string& group,
                                            const std::vector<std::string>& clusters);

 private:
  std::shared_ptr<Transport> t_;
};

// Creates the transport shared by both clients; fails on an empty server list.
Result<std::shared_ptr<Transport>> NewTransport(std::vector<ServerConfig> servers, ClientConfig conf);

// An instance's metadata as registration sends it: a compact JSON object, members in key order.
std::string MetadataJSON(const std::map<std::string, std::string>& metadata);

// Hex MD5 of a text, as the server compares documents.
std::string MD5Hex(const std::string& text);

}  // namespace vorn::nacos
