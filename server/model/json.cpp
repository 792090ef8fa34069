#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/answers.hpp"
#include "server/model/fieldtable.hpp"
#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"

namespace vorn::model {
namespace json = boost::json;
namespace {

using namespace fields;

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
                  [](const json::value& j, Rule& r) { return decTargets(j, r.AlertTargets, "alertTargets"); }, nullptr},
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
                  }, nullptr},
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

// A list of records as a JSON array, and back (null is an empty list).
template <class R>
json::value encList(const std::vector<R>& list) {
  json::array a;
  for (const auto& r : list) a.push_back(ToJSON(r));
  return a;
}

template <class R>
vorn::Error decList(const json::value& j, std::vector<R>& out, const char* rec, const char* key, const char* want) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return mismatch<void>(rec, key, j, want);
  std::vector<R> list;
  for (const auto& e : j.get_array()) {
    R r;
    if (auto err = FromJSON(e, r)) return err;
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return {};
}

const std::vector<Field<Host>>& gatewayHostFields() {
  static const std::vector<Field<Host>> f = {
      F("Host", "id", &Host::HostId),
      F("Host", "uuid", &Host::UUID),
      F("Host", "ip", &Host::IP),
      F("Host", "departmentName", &Host::DeptName),
      F("Host", "departmentId", &Host::DepartmentId),
      F("Host", "operatingSystem", &Host::OperatingSystem),
      F("Host", "architecture", &Host::Architecture),
      F("Host", "version", &Host::OsVersion),
      F("Host", "agentStatus", &Host::AgentStatus),
  };
  return f;
}

const std::vector<Field<Batch>>& batchFields() {
  static const std::vector<Field<Batch>> f = {
      F("Batch", "id", &Batch::BatchId),
      F("Batch", "createdAt", &Batch::CreatedAt),
      F("Batch", "description", &Batch::Description),
      F("Batch", "name", &Batch::BatchName),
      F("Batch", "userName", &Batch::UserName),
  };
  return f;
}

const std::vector<Field<BatchList>>& batchHostFields() {
  static const std::vector<Field<BatchList>> f = {
      F("BatchList", "id", &BatchList::HostId),
      F("BatchList", "ip", &BatchList::IP),
      F("BatchList", "operatingSystem", &BatchList::OperatingSystem),
      F("BatchList", "version", &BatchList::OsVersion),
      F("BatchList", "agentStatus", &BatchList::AgentStatus),
      F("BatchList", "installTime", &BatchList::InstallTime),
  };
  return f;
}

// The gateway's list envelope over records of type T, named rec in errors.
template <class T>
vorn::Error readGatewayList(const json::value& j, GatewayList<T>& v, const char* rec, const char* want) {
  using L = GatewayList<T>;
  static const std::vector<Field<L>> data = {
      Field<L>{"total", nullptr, [rec](const json::value& j, L& v) { return dec(j, v.Data.Total, rec, "total"); }, nullptr},
      Field<L>{"results", nullptr,
               [rec, want](const json::value& j, L& v) {
                 if (j.is_null()) {
                   v.Data.Results.reset();
                   return vorn::Error();
                 }
                 std::vector<T> list;
                 if (auto err = decList(j, list, rec, "results", want)) return err;
                 v.Data.Results = std::move(list);
                 return vorn::Error();
               },
               nullptr},
  };
  static const std::vector<Field<L>> top = {
      F(rec, "code", &L::Code),
      F(rec, "message", &L::Message),
      Field<L>{"data", nullptr, [rec](const json::value& j, L& v) { return readAll(data, j, v, rec); }, nullptr},
  };
  return readAll(top, j, v, rec);
}

const std::vector<Field<MonitorOptRequest>>& optRequestFields() {
  using R = MonitorOptRequest;
  static const std::vector<Field<R>> f = {
      F("MonitorOptRequest", "AuthToken", &R::AuthToken),
      F("MonitorOptRequest", "timeout", &R::Timeout),
      F("MonitorOptRequest", "webIp", &R::WebIP),
      F("MonitorOptRequest", "type", &R::Type),
      F("MonitorOptRequest", "taskId", &R::TaskId),
      F("MonitorOptRequest", "hostIds", &R::HostIds),
      F("MonitorOptRequest", "command", &R::Command),
  };
  return f;
}

const std::vector<Field<HostIdList>>& hostIdListFields() {
  static const std::vector<Field<HostIdList>> f = {F("HostIdList", "hostIds", &HostIdList::HostIds)};
  return f;
}

const std::vector<Field<HandleStateChange>>& handleStateFields() {
  static const std::vector<Field<HandleStateChange>> f = {
      F("HandleStateChange", "ids", &HandleStateChange::Ids),
      F("HandleStateChange", "state", &HandleStateChange::State),
  };
  return f;
}

const std::vector<Field<AlertTime>>& alertTimeFields() {
  static const std::vector<Field<AlertTime>> f = {
      F("AlertTime", "start", &AlertTime::Start),
      F("AlertTime", "end", &AlertTime::End),
  };
  return f;
}

const std::vector<Field<SSHClient>>& sshClientFields() {
  static const std::vector<Field<SSHClient>> f = {
      F("SSHClient", "username", &SSHClient::Username),
      F("SSHClient", "password", &SSHClient::Password),
      F("SSHClient", "ipaddress", &SSHClient::IpAddress),
      F("SSHClient", "port", &SSHClient::Port),
  };
  return f;
}

const std::vector<Field<Resize>>& resizeFields() {
  static const std::vector<Field<Resize>> f = {
      F("Resize", "Columns", &Resize::Columns),
      F("Resize", "Rows", &Resize::Rows),
  };
  return f;
}

const std::vector<Field<UpdateSubLog>>& subLogFields() {
  static const std::vector<Field<UpdateSubLog>> f = {
      F("UpdateSubLog", "subLogId", &UpdateSubLog::SubLogId),
      F("UpdateSubLog", "stdout", &UpdateSubLog::Stdout),
      F("UpdateSubLog", "status", &UpdateSubLog::LogStatus),
  };
  return f;
}

const std::vector<Field<UpdateSubLogResponse>>& subLogAnswerFields() {
  using R = UpdateSubLogResponse;
  static const std::vector<Field<R>> data = {
      Field<R>{"detail", nullptr,
               [](const json::value& j, R& v) { return dec(j, v.Data.Detail, "UpdateSubLogResponse", "detail"); }, nullptr},
  };
  static const std::vector<Field<R>> f = {
      F("UpdateSubLogResponse", "code", &R::Code),
      F("UpdateSubLogResponse", "message", &R::Message),
      Field<R>{"data", nullptr, [](const json::value& j, R& v) { return readAll(data, j, v, "UpdateSubLogResponse"); }, nullptr},
  };
  return f;
}

const std::vector<Field<UserInfo>>& userFields() {
  static const std::vector<Field<UserInfo>> f = {
      F("UserInfo", "userId", &UserInfo::UserId),
      F("UserInfo", "userName", &UserInfo::UserName),
      F("UserInfo", "departmentId", &UserInfo::DepartmentId),
      F("UserInfo", "departmentName", &UserInfo::DepartmentName),
  };
  return f;
}

const std::vector<Field<WebMonitorHostLists>>& webHostFields() {
  using R = WebMonitorHostLists;
  static const std::vector<Field<R>> f = {
      F("WebMonitorHostLists", "id", &R::ID),
      F("WebMonitorHostLists", "hostId", &R::HostId),
      F("WebMonitorHostLists", "ip", &R::IP),
      F("WebMonitorHostLists", "deptName", &R::DeptName),
      F("WebMonitorHostLists", "operatingSystem", &R::OperatingSystem),
      F("WebMonitorHostLists", "version", &R::OsVersion),
      F("WebMonitorHostLists", "architecture", &R::Architecture),
      F("WebMonitorHostLists", "monitorVersion", &R::MonitorVersion),
      F("WebMonitorHostLists", "monitorAgentStatus", &R::MonitorAgentStatus),
      F("WebMonitorHostLists", "registTime", &R::MonitorRegistTime),
      F("WebMonitorHostLists", "agentStatus", &R::AgentStatus),
  };
  return f;
}

const std::vector<Field<MonitorAgentInfo>>& agentInfoFields() {
  static const std::vector<Field<MonitorAgentInfo>> f = {
      F("MonitorAgentInfo", "Time", &MonitorAgentInfo::Time),
      F("MonitorAgentInfo", "Status", &MonitorAgentInfo::Status),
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
vorn::Error FromForm(const FormValues& form, Rule& v) { return readForm(ruleFields(), form, v); }
vorn::Error FromForm(const FormValues& form, MonitorOptRequest& v) { return readForm(optRequestFields(), form, v); }
vorn::Error FromForm(const FormValues& form, HandleStateChange& v) { return readForm(handleStateFields(), form, v); }
vorn::Error FromJSON(const json::value& j, Alert& v) { return readAll(alertFields(), j, v, "Alert"); }
vorn::Error FromJSON(const json::value& j, MonitorHostLists& v) { return readAll(hostFields(), j, v, "MonitorHostLists"); }
vorn::Error FromJSON(const json::value& j, MonitorOptResponse& v) {
  return readAll(optResponseFields(), j, v, "MonitorOptResponse");
}

}  // namespace vorn::model

namespace vorn::model {

json::value ToJSON(const Host& v) { return writeAll(gatewayHostFields(), v); }
json::value ToJSON(const Batch& v) { return writeAll(batchFields(), v); }
json::value ToJSON(const BatchList& v) { return writeAll(batchHostFields(), v); }
json::value ToJSON(const MonitorOptRequest& v) { return writeAll(optRequestFields(), v); }
json::value ToJSON(const UpdateSubLog& v) { return writeAll(subLogFields(), v); }
json::value ToJSON(const UserInfo& v) { return writeAll(userFields(), v); }
json::value ToJSON(const WebMonitorHostLists& v) { return writeAll(webHostFields(), v); }
json::value ToJSON(const MonitorAgentInfo& v) { return writeAll(agentInfoFields(), v); }

vorn::Error FromJSON(const json::value& j, Host& v) { return readAll(gatewayHostFields(), j, v, "Host"); }
vorn::Error FromJSON(const json::value& j, Batch& v) { return readAll(batchFields(), j, v, "Batch"); }
vorn::Error FromJSON(const json::value& j, BatchList& v) { return readAll(batchHostFields(), j, v, "BatchList"); }
vorn::Error FromJSON(const json::value& j, HostListsResponse& v) {
  return readGatewayList(j, v, "HostListsResponse", "[]model.Host");
}
vorn::Error FromJSON(const json::value& j, BatchesResponse& v) {
  return readGatewayList(j, v, "BatchesResponse", "[]model.Batch");
}
vorn::Error FromJSON(const json::value& j, BatchListsResponse& v) {
  return readGatewayList(j, v, "BatchListsResponse", "[]model.BatchList");
}
vorn::Error FromJSON(const json::value& j, MonitorOptRequest& v) {
  return readAll(optRequestFields(), j, v, "MonitorOptRequest");
}
vorn::Error FromJSON(const json::value& j, UpdateSubLogResponse& v) {
  return readAll(subLogAnswerFields(), j, v, "UpdateSubLogResponse");
}
vorn::Error FromJSON(const json::value& j, UserInfo& v) { return readAll(userFields(), j, v, "UserInfo"); }
vorn::Error FromJSON(const json::value& j, HostIdList& v) { return readAll(hostIdListFields(), j, v, "HostIdList"); }
vorn::Error FromJSON(const json::value& j, HandleStateChange& v) {
  return readAll(handleStateFields(), j, v, "HandleStateChange");
}
vorn::Error FromJSON(const json::value& j, AlertTime& v) { return readAll(alertTimeFields(), j, v, "AlertTime"); }
vorn::Error FromJSON(const json::value& j, SSHClient& v) { return readAll(sshClientFields(), j, v, "SSHClient"); }
vorn::Error FromJSON(const json::value& j, Resize& v) { return readAll(resizeFields(), j, v, "Resize"); }
vorn::Error FromJSON(const json::value& j, MonitorAgentInfo& v) {
  return readAll(agentInfoFields(), j, v, "MonitorAgentInfo");
}

}  // namespace vorn::model

namespace vorn::model {
namespace {

// A byte as decoders name it in their errors: the character of that code (U+0000 to U+00FF)
// in single quotes, escaped where it is not printable. Always UTF-8, whatever the byte.
std::string quotedChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return utils::Sprintf("'\\x%02x'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c <= 0xA0 || c == 0xAD) return utils::Sprintf("'\\u%04x'", c);  // controls, no-break space, soft hyphen
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// The syntax error of a JSON text, as a decoder reports it.
vorn::Error syntaxError(std::string_view text, const boost::system::error_code& ec) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || ec == json::error::incomplete) return vorn::Error("unexpected end of JSON input");
  char c = text[i];
  if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n')) {
    return vorn::Error("invalid character " + quotedChar(static_cast<unsigned char>(c)) +
                       " looking for beginning of value");
  }
  return vorn::Error("invalid JSON: " + ec.message());
}

}  // namespace

template <class R>
json::value ToJSONList(const std::vector<R>& list) {
  return encList(list);
}

template <class R>
json::value ToJSONList(const std::optional<std::vector<R>>& list) {
  return list ? encList(*list) : json::value(nullptr);
}

template <class R>
vorn::Error Unmarshal(std::string_view text, R& v) {
  boost::system::error_code ec;
  json::value j = json::parse(text, ec);
  if (ec) return syntaxError(text, ec);
  return FromJSON(j, v);
}

template json::value ToJSONList(const std::vector<Host>&);
template json::value ToJSONList(const std::vector<Batch>&);
template json::value ToJSONList(const std::vector<BatchList>&);
template json::value ToJSONList(const std::vector<WebMonitorHostLists>&);
template json::value ToJSONList(const std::vector<Rule>&);
template json::value ToJSONList(const std::vector<Alert>&);
template json::value ToJSONList(const std::vector<NameCount>&);
template json::value ToJSONList(const std::vector<AlertSeries>&);
template json::value ToJSONList(const std::optional<std::vector<Batch>>&);
template json::value ToJSONList(const std::optional<std::vector<NameCount>>&);
template json::value ToJSONList(const std::optional<std::vector<BatchList>>&);
template vorn::Error Unmarshal(std::string_view, HostListsResponse&);
template vorn::Error Unmarshal(std::string_view, BatchesResponse&);
template vorn::Error Unmarshal(std::string_view, BatchListsResponse&);
template vorn::Error Unmarshal(std::string_view, MonitorOptRequest&);
template vorn::Error Unmarshal(std::string_view, MonitorOptResponse&);
template vorn::Error Unmarshal(std::string_view, UpdateSubLogResponse&);
template vorn::Error Unmarshal(std::string_view, UserInfo&);
template vorn::Error Unmarshal(std::string_view, HostIdList&);
template vorn::Error Unmarshal(std::string_view, HandleStateChange&);
template vorn::Error Unmarshal(std::string_view, AlertTime&);
template vorn::Error Unmarshal(std::string_view, SSHClient&);
template vorn::Error Unmarshal(std::string_view, Resize&);
template vorn::Error Unmarshal(std::string_view, MonitorAgentInfo&);
template vorn::Error Unmarshal(std::string_view, Rule&);
template vorn::Error Unmarshal(std::string_view, Alert&);

}  // namespace vorn::model
