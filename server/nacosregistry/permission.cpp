#include "server/nacosregistry/permission.hpp"

#include <boost/json.hpp>

#include "server/logger/logger.hpp"
#include "server/model/fieldtable.hpp"
#include "server/nacosregistry/registry.hpp"
#include "server/nacosregistry/remote_config.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::nacosregistry {
namespace json = boost::json;

namespace {

using namespace model::fields;

// The document's records, written through their field tables in the order listed.
struct Operation {
  std::string Name, Description, Type;
};

struct Menu {
  std::string Name, Description, Type;
  std::vector<Operation> Operations;
};

struct Permissions {
  std::vector<Menu> Menus;
  bool AddToRoles = false;
};

struct Route {
  std::string Id, Uri, Predicates;
  std::vector<std::string> Filters;
};

struct Gateway {
  std::vector<Route> Routes;
};

struct Document {
  std::string Version;
  Permissions Grants;
  Gateway Routing;
};

// Each record's members, as a table, and a list of records as an array.
template <class R>
json::value write(const R& v);

template <class R>
json::value writeList(const std::vector<R>& list) {
  json::array a;
  for (const auto& r : list) a.push_back(write(r));
  return a;
}

template <>
json::value write(const Operation& v) {
  static const std::vector<Field<Operation>> f = {
      Out("name", &Operation::Name),
      Out("description", &Operation::Description),
      Out("type", &Operation::Type),
  };
  return writeAll(f, v);
}

template <>
json::value write(const Menu& v) {
  static const std::vector<Field<Menu>> f = {
      Out("name", &Menu::Name),
      Out("description", &Menu::Description),
      Out("type", &Menu::Type),
      Out<Menu>("operation_permissions", [](const Menu& m) { return writeList(m.Operations); }),
  };
  return writeAll(f, v);
}

template <>
json::value write(const Permissions& v) {
  static const std::vector<Field<Permissions>> f = {
      Out<Permissions>("menu_permissions", [](const Permissions& p) { return writeList(p.Menus); }),
      Out("add_permissions_to_roles", &Permissions::AddToRoles),
  };
  return writeAll(f, v);
}

template <>
json::value write(const Route& v) {
  static const std::vector<Field<Route>> f = {
      Out("id", &Route::Id),
      Out("uri", &Route::Uri),
      Out("predicates", &Route::Predicates),
      Out("filters", &Route::Filters),
  };
  return writeAll(f, v);
}

template <>
json::value write(const Gateway& v) {
  static const std::vector<Field<Gateway>> f = {
      Out<Gateway>("routes", [](const Gateway& g) { return writeList(g.Routes); }),
  };
  return writeAll(f, v);
}

template <>
json::value write(const Document& v) {
  static const std::vector<Field<Document>> f = {
      Out("version", &Document::Version),
      Out<Document>("permissions", [](const Document& d) { return write(d.Grants); }),
      Out<Document>("gateway", [](const Document& d) { return write(d.Routing); }),
  };
  return writeAll(f, v);
}

}  // namespace

std::string PermissionDocument() {
  const Document doc{
      "2.3.0",
      {{{"plugin-monitor", "监控主机管理", "menu", {{"plugin-monitor:operation", "监控组件操作", "operation"}}}}, true},
      {{
          {"webterminal", "lb://vorn-plugin-monitor", "Path=/api/vorn-plugin-monitor/webterminal/**", {"StripPrefix=0"}},
          {"vorn-plugin-monitor", "lb://vorn-plugin-monitor", "Path=/api/vorn-plugin-monitor/**",
           {"StripPrefix=0", "AuthenticationFilter"}},
      }},
  };
  return utils::MarshalIndent(write(doc), "\t");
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
