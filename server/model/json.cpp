// JSON forms of this service's own records: alert rules and their targets, alert occurrences,
// monitored hosts as stored and as listed, a host's script result and the agent operation kept
// for it.
#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/decoders.hpp"
#include "server/model/fieldtable.hpp"

namespace vorn::model {
namespace json = boost::json;
namespace {

using namespace fields;

// Turns records into JSON and back through one key table per record: ToJSON passes the table to
// writeAll, DecodeJSON passes the same table to readAll together with the record name used in
// errors, and DecodeForm does likewise for rules through readForm. An entry ties a key to a
// member, or to a pair of lambdas where the member needs its own handling. The tables are
// function-local statics, built on the first call and then shared unchanged by later ones. Editing
// an entry therefore changes writing and reading together.
const std::vector<Field<RuleTarget>>& targetFields() {
  static const std::vector<Field<RuleTarget>> f = {
      F("RuleTarget", "id", &RuleTarget::ID),
      F("RuleTarget", "ruleId", &RuleTarget::RuleId),
      F("RuleTarget", "ip", &RuleTarget::IP),
      F("RuleTarget", "hostId", &RuleTarget::HostId),
  };
  return f;
}


// This table serves ToJSON, DecodeJSON and DecodeForm, so a renamed key changes all three. Several
// keys differ from their members, and searching for one name will not find the other: "duration"
// is Forsearch, "threshold" is AlarmThreshold and "batches_str" is Batches.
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
      Field<Rule>{"alertTargets", [](const Rule& r) { return encList(r.AlertTargets); },
                  [](const json::value& j, Rule& r) { return decList(j, r.AlertTargets, "Rule", "alertTargets", "[]model.RuleTarget"); }, nullptr},
      Field<Rule>{"abnormalTargets",
                  [](const Rule& r) { return r.AbnormalTargets ? encList(*r.AbnormalTargets) : json::value(nullptr); },
                  [](const json::value& j, Rule& r) {
                    // AbnormalTargets keeps "no list" apart from "an empty list": null resets the
                    // optional and [] leaves it holding an empty vector. The writer above mirrors
                    // this, so both forms survive being written and read back.
                    if (j.is_null()) {
                      r.AbnormalTargets.reset();
                      return vorn::Error();
                    }
                    // The list is decoded into a local first and moved in only on success. If one
                    // of three targets fails to decode, r.AbnormalTargets keeps its earlier value
                    // instead of a partial list.
                    std::vector<RuleTarget> list;
                    if (auto err = decList(j, list, "Rule", "abnormalTargets", "[]model.RuleTarget")) return err;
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


// The four time members have separate keys, and "level" is the key of AlertLevel, unlike a rule,
// whose table calls its level "severity".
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

// Here "id" and "hostId" are two members: {"id": 7, "hostId": 42} sets ID to 7 and HostId to 42.
// The two must not be swapped, since a record from the gateway carries its host id under "id"
// instead.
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

// The key "stdout" fills Result, and the system version travels as "osVersion". The listed host's
// table below uses "version" for its member of the same name, so entries cannot be copied between
// the two tables unchecked.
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
// Only ToJSON uses this table, so its keys matter for output alone. It carries two different
// states side by side: "monitorAgentStatus" from MonitorAgentStatus and "agentStatus" from
// AgentStatus.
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

// These keys are written with a capital first letter, though reading also accepts "time" or
// "status". Text written before a key is renamed would still parse, but the old key would be
// ignored as unknown and its member left unfilled.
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
json::value ToJSON(const WebMonitorHostLists& v) { return writeAll(webHostFields(), v); }
json::value ToJSON(const MonitorAgentInfo& v) { return writeAll(agentInfoFields(), v); }

vorn::Error DecodeJSON(const json::value& j, RuleTarget& v) { return readAll(targetFields(), j, v, "RuleTarget"); }
vorn::Error DecodeJSON(const json::value& j, Rule& v) { return readAll(ruleFields(), j, v, "Rule"); }
// A form goes through the same table as JSON but matches keys exactly: "alertname" fills AlertName
// from JSON and does not match in a form. The two target lists cannot be given this way.
vorn::Error DecodeForm(const FormValues& form, Rule& v) { return readForm(ruleFields(), form, v); }
vorn::Error DecodeJSON(const json::value& j, Alert& v) { return readAll(alertFields(), j, v, "Alert"); }
vorn::Error DecodeJSON(const json::value& j, MonitorHostLists& v) { return readAll(hostFields(), j, v, "MonitorHostLists"); }
vorn::Error DecodeJSON(const json::value& j, MonitorOptResponse& v) {
  return readAll(optResponseFields(), j, v, "MonitorOptResponse");
}

vorn::Error DecodeJSON(const json::value& j, MonitorAgentInfo& v) {
  return readAll(agentInfoFields(), j, v, "MonitorAgentInfo");
}


}  // namespace vorn::model
