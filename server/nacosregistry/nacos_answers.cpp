/*
 * Turns JSON reply bodies into records. Each record type has a table of fields, and each field
 * pairs a member name with the code that stores its value. A body is parsed, its top-level object
 * is run through the table, and a value that a reader cannot take throws. The three Read functions
 * at the end catch those exceptions and turn them into error results, so bad input reaches the
 * caller as an error and not as an exception.
 */
#include "server/nacosregistry/nacos_answers.hpp"

#include "server/model/fieldtable.hpp"

namespace vorn::nacos {
namespace {

using namespace model::fields;
namespace json = boost::json;

// Strips the group prefix the server puts before service names.
std::string plainServiceName(std::string name) {
  // Cuts at the first "@@": "DEFAULT_GROUP@@orders" becomes "orders", and a name without the mark
  // is returned whole.
  auto at = name.find("@@");
  return at == std::string::npos ? name : name.substr(at + 2);
}

// A field read by read, which throws on a value it cannot take.
template <class T>
Field<T> In(const char* key, std::function<void(const json::value&, T&)> read) {
  // The wrapper returns an empty Error whatever read does, so an exception is the one way such a
  // field can report a bad value.
  return Field<T>{key, nullptr,
                  [read = std::move(read)](const json::value& j, T& v) {
                    read(j, v);
                    return vorn::Error();
                  },
                  nullptr};
}

// The table is built on the first call and then shared by reference, as are the other tables
// below.
const std::vector<Field<LoginAnswer>>& loginFields() {
  static const std::vector<Field<LoginAnswer>> f = {
      In<LoginAnswer>("accessToken", [](const json::value& j, LoginAnswer& v) { v.accessToken = std::string(j.as_string()); }),
      In<LoginAnswer>("tokenTtl", [](const json::value& j, LoginAnswer& v) { v.tokenTtl = j.to_number<int64_t>(); }),
  };
  return f;
}

// Port and weight are strict: to_number<uint64_t> takes 80.0 but throws on -1, 80.5 or the text
// "80", and that fails the whole list.
const std::vector<Field<Instance>>& instanceFields() {
  static const std::vector<Field<Instance>> f = {
      Loose("instanceId", &Instance::InstanceId),
      Loose("ip", &Instance::Ip),
      In<Instance>("port", [](const json::value& j, Instance& v) { v.Port = j.to_number<uint64_t>(); }),
      In<Instance>("weight", [](const json::value& j, Instance& v) { v.Weight = j.to_number<double>(); }),
      Loose("healthy", &Instance::Healthy),
      Loose("enabled", &Instance::Enabled),
      Loose("ephemeral", &Instance::Ephemeral),
      Loose("clusterName", &Instance::ClusterName),
      In<Instance>("serviceName",
                   [](const json::value& j, Instance& v) {
                     // A service name that is not a text leaves the field empty and raises no
                     // error.
                     if (j.is_string()) v.ServiceName = plainServiceName(std::string(j.get_string()));
                   }),
      In<Instance>("metadata",
                   [](const json::value& j, Instance& v) {
                     if (!j.is_object()) return;
                     // A text is stored without quotes, while other values keep their JSON form:
                     // the number 5 becomes "5" and null becomes "null".
                     for (const auto& [k, mv] : j.get_object())
                       v.Metadata[std::string(k)] = mv.is_string() ? std::string(mv.get_string()) : json::serialize(mv);
                   }),
  };
  return f;
}

struct InstanceList {
  std::vector<Instance> hosts;
};

const std::vector<Field<InstanceList>>& instanceListFields() {
  static const std::vector<Field<InstanceList>> f = {
      In<InstanceList>("hosts",
                       [](const json::value& j, InstanceList& v) {
                         if (!j.is_array()) return;
                         // as_object throws on an entry that is no object, so one such entry fails
                         // the list instead of being skipped.
                         for (const auto& h : j.get_array()) {
                           Instance in;
                           // Instance starts with both flags false. They are set before the
                           // members are read, so that an explicit false in the answer still wins.
                           in.Enabled = true;
                           in.Ephemeral = true;
                           (void)readMembers(instanceFields(), h.as_object(), in, Names::Exact);
                           v.hosts.push_back(std::move(in));
                         }
                       }),
  };
  return f;
}

const std::vector<Field<ServiceList>>& serviceListFields() {
  static const std::vector<Field<ServiceList>> f = {
      In<ServiceList>("count", [](const json::value& j, ServiceList& v) { v.Count = j.to_number<int64_t>(); }),
      In<ServiceList>("doms",
                      [](const json::value& j, ServiceList& v) {
                        if (!j.is_array()) return;
                        for (const auto& n : j.get_array())
                          if (n.is_string()) v.Doms.emplace_back(n.get_string());
                      }),
  };
  return f;
}

// Parses body and reads the object it must be into v; what a value cannot take is thrown.
template <class T>
void readBody(const std::string& body, const std::vector<Field<T>>& fields, T& v) {
  (void)readMembers(fields, json::parse(body).as_object(), v, Names::Exact);
}

}  // namespace

// Members are stored straight into out.value, so those read before an exception survive beside the
// error. Valid JSON without a token is an error too.
model::Decoded<LoginAnswer> ReadLoginAnswer(const std::string& body) {
  model::Decoded<LoginAnswer> out;
  try {
    readBody(body, loginFields(), out.value);
  } catch (const std::exception&) {
    out.error = vorn::Error("login failed: unexpected answer");
    return out;
  }
  if (!out.value.accessToken) out.error = vorn::Error("login failed: unexpected answer");
  return out;
}

// The body must be a JSON object; a bare array or broken JSON ends in the catch, with the parser's
// reason appended.
Result<std::vector<Instance>> ReadInstanceList(const std::string& body) {
  InstanceList list;
  try {
    readBody(body, instanceListFields(), list);
  } catch (const std::exception& e) {
    return vorn::Error(std::string("decoding the instance list failed: ") + e.what());
  }
  return std::move(list.hosts);
}

Result<ServiceList> ReadServiceList(const std::string& body) {
  ServiceList out;
  try {
    readBody(body, serviceListFields(), out);
  } catch (const std::exception& e) {
    return vorn::Error(std::string("decoding the service list failed: ") + e.what());
  }
  return out;
}

}  // namespace vorn::nacos
