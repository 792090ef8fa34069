#include "server/model/json.hpp"

#include <boost/json.hpp>

#include <functional>

#include "server/utils/strings.hpp"

namespace vorn::model {
namespace json = boost::json;
namespace {

template <class T>
struct Field {
  const char* key;
  std::function<json::value(const T&)> write;
  std::function<vorn::Error(const json::value&, T&)> read;
};

std::string typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

template <class T>
vorn::Error mismatch(const char* record, const char* key, const json::value& v, const char* want) {
  return vorn::Error(std::string("json: cannot unmarshal ") + typeName(v) + " into Go struct field " + record + "." +
                     key + " of type " + want);
}

// Codecs of member types.
json::value enc(const std::string& s) { return json::string(s); }
json::value enc(int64_t n) { return n; }

vorn::Error dec(const json::value& j, std::string& out, const char* rec, const char* key) {
  if (j.is_null()) return {};
  if (!j.is_string()) return mismatch<void>(rec, key, j, "string");
  out = std::string(j.get_string());
  return {};
}

vorn::Error dec(const json::value& j, int64_t& out, const char* rec, const char* key) {
  if (j.is_null()) return {};
  if (j.is_int64()) {
    out = j.get_int64();
    return {};
  }
  if (j.is_uint64() && j.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get_uint64());
    return {};
  }
  if (j.is_double()) {
    double d = j.get_double();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return mismatch<void>(rec, key, j, "int64");
}

template <class T, class M>
Field<T> F(const char* rec, const char* key, M T::*member) {
  return Field<T>{key, [member](const T& v) { return enc(v.*member); },
                  [member, rec, key](const json::value& j, T& v) { return dec(j, v.*member, rec, key); }};
}

template <class T>
json::value writeAll(const std::vector<Field<T>>& fields, const T& v) {
  json::object o;
  for (const auto& f : fields) o[f.key] = f.write(v);
  return o;
}

template <class T>
vorn::Error readAll(const std::vector<Field<T>>& fields, const json::value& j, T& v, const char* rec) {
  if (j.is_null()) return {};
  if (!j.is_object()) return vorn::Error(std::string("json: cannot unmarshal ") + typeName(j) + " into Go value of type model." + rec);
  for (const auto& [k, val] : j.get_object()) {
    for (const auto& f : fields) {
      if (utils::EqualFold(k, f.key)) {
        if (auto err = f.read(val, v)) return err;
        break;
      }
    }
  }
  return {};
}

const std::vector<Field<RuleTarget>>& targetFields() {
  static const std::vector<Field<RuleTarget>> f = {
      F("RuleTarget", "id", &RuleTarget::ID),
      F("RuleTarget", "ruleId", &RuleTarget::RuleId),
      F("RuleTarget", "ip", &RuleTarget::IP),
      F("RuleTarget", "hostId", &RuleTarget::HostId),
  };
  return f;
}

json::value encTargets(const std::vector<RuleTarget>& list) {
  json::array a;
  for (const auto& t : list) a.push_back(ToJSON(t));
  return a;
}

vorn::Error decTargets(const json::value& j, std::vector<RuleTarget>& out, const char* key) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return mismatch<void>("Rule", key, j, "[]model.RuleTarget");
  std::vector<RuleTarget> list;
  for (const auto& e : j.get_array()) {
    RuleTarget t;
    if (auto err = FromJSON(e, t)) return err;
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return {};
}

const std::vector<Field<Rule>>& ruleFields() {
  static const std::vector<Field<Rule>> f = {
      F("Rule", "id", &Rule::ID),
      F("Rule", "alertName", &Rule::AlertName),
      F("Rule", "desc", &Rule::CustomDesc),
      F("Rule", "metrics", &Rule::MonitorMetrics),
      F("Rule", "threshold", &Rule::AlarmThreshold),
      F("Rule", "duration", &Rule::Forsearch),
      F("Rule", "severity", &Rule::Severity),
      F("Rule", "alertLabel", &Rule::AlertLabel),
      Field<Rule>{"alertTargets", [](const Rule& r) { return encTargets(r.AlertTargets); },
                  [](const json::value& j, Rule& r) { return decTargets(j, r.AlertTargets, "alertTargets"); }},
      Field<Rule>{"abnormalTargets",
                  [](const Rule& r) { return r.AbnormalTargets ? encTargets(*r.AbnormalTargets) : json::value(nullptr); },
                  [](const json::value& j, Rule& r) {
                    if (j.is_null()) {
                      r.AbnormalTargets.reset();
                      return vorn::Error();
                    }
                    std::vector<RuleTarget> list;
                    if (auto err = decTargets(j, list, "abnormalTargets")) return err;
                    r.AbnormalTargets = std::move(list);
                    return vorn::Error();
                  }},
      F("Rule", "batches_str", &Rule::Batches),
      F("Rule", "userId", &Rule::UserId),
      F("Rule", "userName", &Rule::UserName),
      F("Rule", "departmentId", &Rule::DepartmentId),
      F("Rule", "departmentName", &Rule::DepartmentName),
  };
  return f;
}

const std::vector<Field<Alert>>& alertFields() {
  static const std::vector<Field<Alert>> f = {
      F("Alert", "id", &Alert::ID),
      F("Alert", "alertName", &Alert::AlertName),
      F("Alert", "groupId", &Alert::GroupId),
      F("Alert", "ip", &Alert::IP),
      F("Alert", "userName", &Alert::UserName),
      F("Alert", "departmentName", &Alert::DepartmentName),
      F("Alert", "level", &Alert::AlertLevel),
      F("Alert", "summary", &Alert::Summary),
      F("Alert", "metric", &Alert::Metric),
      F("Alert", "description", &Alert::Description),
      F("Alert", "alertTime", &Alert::AlertTime),
      F("Alert", "alertEndTime", &Alert::AlertEndTime),
      F("Alert", "confirmTime", &Alert::ConfirmTime),
      F("Alert", "completeTime", &Alert::CompleteTime),
      F("Alert", "handleState", &Alert::HandleState),
  };
  return f;
}

const std::vector<Field<MonitorHostLists>>& hostFields() {
  static const std::vector<Field<MonitorHostLists>> f = {
      F("MonitorHostLists", "id", &MonitorHostLists::ID),
      F("MonitorHostLists", "hostId", &MonitorHostLists::HostId),
      F("MonitorHostLists", "ip", &MonitorHostLists::IP),
      F("MonitorHostLists", "monitorVersion", &MonitorHostLists::MonitorVersion),
      F("MonitorHostLists", "registTime", &MonitorHostLists::MonitorRegistTime),
  };
  return f;
}

const std::vector<Field<MonitorOptResponse>>& optResponseFields() {
  using R = MonitorOptResponse;
  static const std::vector<Field<R>> f = {
      F("MonitorOptResponse", "AuthToken", &R::AuthToken),
      F("MonitorOptResponse", "hostId", &R::HostId),
      F("MonitorOptResponse", "type", &R::Type),
      F("MonitorOptResponse", "taskId", &R::TaskId),
      F("MonitorOptResponse", "stdout", &R::Result),
      F("MonitorOptResponse", "uuid", &R::UUID),
      F("MonitorOptResponse", "ip", &R::IP),
      F("MonitorOptResponse", "deptName", &R::DeptName),
      F("MonitorOptResponse", "departmentId", &R::DepartmentId),
      F("MonitorOptResponse", "operatingSystem", &R::OperatingSystem),
      F("MonitorOptResponse", "architecture", &R::Architecture),
      F("MonitorOptResponse", "osVersion", &R::OsVersion),
      F("MonitorOptResponse", "subLogId", &R::SubLogId),
  };
  return f;
}

}  // namespace

json::value ToJSON(const RuleTarget& v) { return writeAll(targetFields(), v); }
json::value ToJSON(const Rule& v) { return writeAll(ruleFields(), v); }
json::value ToJSON(const Alert& v) { return writeAll(alertFields(), v); }
json::value ToJSON(const MonitorHostLists& v) { return writeAll(hostFields(), v); }
json::value ToJSON(const MonitorOptResponse& v) { return writeAll(optResponseFields(), v); }

vorn::Error FromJSON(const json::value& j, RuleTarget& v) { return readAll(targetFields(), j, v, "RuleTarget"); }
vorn::Error FromJSON(const json::value& j, Rule& v) { return readAll(ruleFields(), j, v, "Rule"); }
vorn::Error FromJSON(const json::value& j, Alert& v) { return readAll(alertFields(), j, v, "Alert"); }
vorn::Error FromJSON(const json::value& j, MonitorHostLists& v) { return readAll(hostFields(), j, v, "MonitorHostLists"); }
vorn::Error FromJSON(const json::value& j, MonitorOptResponse& v) {
  return readAll(optResponseFields(), j, v, "MonitorOptResponse");
}

}  // namespace vorn::model
