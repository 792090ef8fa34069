#include "server/nacosregistry/permission.hpp"

#include <boost/json.hpp>

#include "server/logger/logger.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::nacosregistry {
namespace json = boost::json;

namespace {

json::object route(const char* id, const char* uri, const char* predicate, std::initializer_list<const char*> filters) {
  json::array f;
  for (auto x : filters) f.emplace_back(x);
  json::object r;
  r["id"] = id;
  r["uri"] = uri;
  r["predicates"] = predicate;
  r["filters"] = std::move(f);
  return r;
}

}  // namespace

std::string PermissionDocument() {
  json::object op;
  op["name"] = "plugin-monitor:operation";
  op["description"] = "监控组件操作";
  op["type"] = "operation";
  json::object menu;
  menu["name"] = "plugin-monitor";
  menu["description"] = "监控主机管理";
  menu["type"] = "menu";
  menu["operation_permissions"] = json::array{op};
  json::object permissions;
  permissions["menu_permissions"] = json::array{menu};
  permissions["add_permissions_to_roles"] = true;
  json::object gateway;
  gateway["routes"] = json::array{
      route("webterminal", "lb://vorn-plugin-monitor", "Path=/api/vorn-plugin-monitor/webterminal/**", {"StripPrefix=0"}),
      route("vorn-plugin-monitor", "lb://vorn-plugin-monitor", "Path=/api/vorn-plugin-monitor/**",
            {"StripPrefix=0", "AuthenticationFilter"}),
  };
  json::object doc;
  doc["version"] = "2.3.0";
  doc["permissions"] = std::move(permissions);
  doc["gateway"] = std::move(gateway);
  return utils::MarshalIndent(doc, "\t");
}

vorn::Error PublishPermissionConfig(NacosClient& client) {
  auto del = client.ConfigClient->DeleteConfig(kOldInitDataId, kDefaultGroup);
  if (!del) return del.error();
  auto ok = client.ConfigClient->PublishConfig(kInitDataId, kDefaultGroup, PermissionDocument(), "json");
  if (!ok) return ok.error();
  logger::Debug("permission config published successfully:%s", *ok ? "true" : "false");
  return {};
}

}  // namespace vorn::nacosregistry
