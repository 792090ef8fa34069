// What the records' readers are made of: each reads a value or a form into a record it is
// given. Used inside the model only; callers use FromJSON, FromForm and Unmarshal of json.hpp.
#pragma once

#include "server/model/foreign.hpp"
#include "server/model/json.hpp"

namespace vorn::model {

// Overloads rather than one named function per record let templates pick the reader from the
// record's type: decList in fieldtable.hpp calls DecodeJSON(e, r) unqualified, and
// argument-dependent lookup finds the overload through the record's namespace. A new record type
// that is read as a list element therefore needs its overload in this namespace. A returned error
// that tests true makes the caller stop; a default-constructed one means success.
vorn::Error DecodeJSON(const boost::json::value& j, RuleTarget& v);
vorn::Error DecodeJSON(const boost::json::value& j, Rule& v);
vorn::Error DecodeJSON(const boost::json::value& j, Alert& v);
vorn::Error DecodeJSON(const boost::json::value& j, MonitorHostLists& v);
vorn::Error DecodeJSON(const boost::json::value& j, MonitorOptResponse& v);
vorn::Error DecodeJSON(const boost::json::value& j, Host& v);
vorn::Error DecodeJSON(const boost::json::value& j, Batch& v);
vorn::Error DecodeJSON(const boost::json::value& j, BatchList& v);
vorn::Error DecodeJSON(const boost::json::value& j, HostListsResponse& v);
vorn::Error DecodeJSON(const boost::json::value& j, BatchesResponse& v);
vorn::Error DecodeJSON(const boost::json::value& j, BatchListsResponse& v);
vorn::Error DecodeJSON(const boost::json::value& j, MonitorOptRequest& v);
vorn::Error DecodeJSON(const boost::json::value& j, UpdateSubLogResponse& v);
vorn::Error DecodeJSON(const boost::json::value& j, UserInfo& v);
vorn::Error DecodeJSON(const boost::json::value& j, HostIdList& v);
vorn::Error DecodeJSON(const boost::json::value& j, HandleStateChange& v);
vorn::Error DecodeJSON(const boost::json::value& j, AlertTime& v);
vorn::Error DecodeJSON(const boost::json::value& j, SSHClient& v);
vorn::Error DecodeJSON(const boost::json::value& j, Resize& v);
vorn::Error DecodeJSON(const boost::json::value& j, MonitorAgentInfo& v);
vorn::Error DecodeJSON(const boost::json::value& j, PromAlertsAnswer& v);
vorn::Error DecodeJSON(const boost::json::value& j, PromQueryAnswer& v);
vorn::Error DecodeJSON(const boost::json::value& j, PeerAnswer& v);
vorn::Error DecodeJSON(const boost::json::value& j, AlertmanagerSilenceAnswer& v);
// Reads a whole answer that is itself a list. Null is an error here, unlike in decList, where a
// null member counts as an empty list, so a caller can tell an empty array from an answer that
// carries no list.
vorn::Error DecodeJSON(const boost::json::value& j, std::vector<AlertmanagerSilenceAnswer>& v);

vorn::Error DecodeForm(const FormValues& form, Rule& v);
vorn::Error DecodeForm(const FormValues& form, MonitorOptRequest& v);
vorn::Error DecodeForm(const FormValues& form, HandleStateChange& v);

}  // namespace vorn::model
