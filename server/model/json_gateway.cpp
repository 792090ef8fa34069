// JSON forms of what the platform gateway exchanges with this service: its hosts, batches and
// their list envelopes, script runs and their log updates, and the caller's identity.
#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/decoders.hpp"
#include "server/model/fieldtable.hpp"

namespace vorn::model {
namespace json = boost::json;
namespace {

using namespace fields;

// Converts the gateway's records to and from JSON, with a key table per record passed to writeAll,
// readAll or readForm. List answers take a further step: their DecodeJSON overloads call
// readGatewayList, which reads the outer envelope and then the total and results under "data" into
// the same object. The gateway's keys often differ from the member names, as with "id" for HostId
// and "version" for OsVersion, so the tables are the place where the two namings meet.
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

// The bare keys "id" and "name" stand for BatchId and BatchName.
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

// Despite the record's name, "id" here is a host's id and not a batch's: the entry fills HostId.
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
  // These tables are static per T, and their lambdas copy rec and want because the parameters are
  // gone once the first call returns. The names from that first call then stay for good. This
  // holds while each T has one envelope: a second one over Host would still report
  // "HostListsResponse" in its field errors. The pointers must also outlive the tables, which the
  // string literals passed below do.
  static const std::vector<Field<L>> data = {
      Field<L>{"total", nullptr, [rec](const json::value& j, L& v) { return dec(j, v.Data.Total, rec, "total"); }, nullptr},
      Field<L>{"results", nullptr,
               [rec, want](const json::value& j, L& v) {
                 // A null result list clears the optional, while [] stores an empty vector, so
                 // callers can tell the two apart.
                 if (j.is_null()) {
                   v.Data.Results.reset();
                   return vorn::Error();
                 }
                 // Decoding into a local keeps the earlier Results intact when an entry fails.
                 std::vector<T> list;
                 if (auto err = decList(j, list, rec, "results", want)) return err;
                 v.Data.Results = std::move(list);
                 return vorn::Error();
               },
               nullptr},
  };
  // The "data" entry passes the whole envelope on to the inner table, whose lambdas reach into
  // v.Data themselves. Errors inside it therefore carry the envelope's name: a bad total is
  // reported for "HostListsResponse" and "total", without mentioning "data".
  static const std::vector<Field<L>> top = {
      F(rec, "code", &L::Code),
      F(rec, "message", &L::Message),
      Field<L>{"data", nullptr, [rec](const json::value& j, L& v) { return readAll(data, j, v, rec); }, nullptr},
  };
  return readAll(top, j, v, rec);
}

// One table writes the request, reads it from JSON and reads it from a form, so a new member added
// here becomes part of all three at once.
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
// Used for writing only; the gateway's reply to it has its own table below. LogStatus goes out as
// "status".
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
  // The nested table works on the whole response and reaches into v.Data, so Data needs no decoder
  // of its own. It has to be static: the "data" lambda below uses it without capturing it, on
  // calls long after this function first returned.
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
}  // namespace

json::value ToJSON(const Host& v) { return writeAll(gatewayHostFields(), v); }
json::value ToJSON(const Batch& v) { return writeAll(batchFields(), v); }
json::value ToJSON(const BatchList& v) { return writeAll(batchHostFields(), v); }
json::value ToJSON(const MonitorOptRequest& v) { return writeAll(optRequestFields(), v); }
json::value ToJSON(const UpdateSubLog& v) { return writeAll(subLogFields(), v); }
json::value ToJSON(const UserInfo& v) { return writeAll(userFields(), v); }

vorn::Error DecodeJSON(const json::value& j, Host& v) { return readAll(gatewayHostFields(), j, v, "Host"); }
vorn::Error DecodeJSON(const json::value& j, Batch& v) { return readAll(batchFields(), j, v, "Batch"); }
vorn::Error DecodeJSON(const json::value& j, BatchList& v) { return readAll(batchHostFields(), j, v, "BatchList"); }
// T is deduced from the response type, and the last argument is the type name that errors give for
// the expected list.
vorn::Error DecodeJSON(const json::value& j, HostListsResponse& v) {
  return readGatewayList(j, v, "HostListsResponse", "[]model.Host");
}
vorn::Error DecodeJSON(const json::value& j, BatchesResponse& v) {
  return readGatewayList(j, v, "BatchesResponse", "[]model.Batch");
}
vorn::Error DecodeJSON(const json::value& j, BatchListsResponse& v) {
  return readGatewayList(j, v, "BatchListsResponse", "[]model.BatchList");
}
vorn::Error DecodeJSON(const json::value& j, MonitorOptRequest& v) {
  return readAll(optRequestFields(), j, v, "MonitorOptRequest");
}
vorn::Error DecodeJSON(const json::value& j, UpdateSubLogResponse& v) {
  return readAll(subLogAnswerFields(), j, v, "UpdateSubLogResponse");
}
vorn::Error DecodeJSON(const json::value& j, UserInfo& v) { return readAll(userFields(), j, v, "UserInfo"); }
// Form keys must match the table exactly, so "hostids" is not taken for "hostIds" here, though
// JSON would accept it.
vorn::Error DecodeForm(const FormValues& form, MonitorOptRequest& v) { return readForm(optRequestFields(), form, v); }

}  // namespace vorn::model
