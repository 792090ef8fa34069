// JSON forms of the records: one key table per record, used to write (keys in the record's
// order) and to read (keys matched without regard to case, unknown keys ignored, a type
// mismatch is an error naming the field).
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::model {

boost::json::value ToJSON(const RuleTarget& v);
boost::json::value ToJSON(const Rule& v);
boost::json::value ToJSON(const Alert& v);
boost::json::value ToJSON(const MonitorHostLists& v);
boost::json::value ToJSON(const MonitorOptResponse& v);

vorn::Error FromJSON(const boost::json::value& j, RuleTarget& v);
vorn::Error FromJSON(const boost::json::value& j, Rule& v);
vorn::Error FromJSON(const boost::json::value& j, Alert& v);
vorn::Error FromJSON(const boost::json::value& j, MonitorHostLists& v);
vorn::Error FromJSON(const boost::json::value& j, MonitorOptResponse& v);

boost::json::value ToJSON(const Host& v);
boost::json::value ToJSON(const Batch& v);
boost::json::value ToJSON(const BatchList& v);
boost::json::value ToJSON(const MonitorOptRequest& v);
boost::json::value ToJSON(const UpdateSubLog& v);
boost::json::value ToJSON(const UserInfo& v);
boost::json::value ToJSON(const WebMonitorHostLists& v);
boost::json::value ToJSON(const MonitorAgentInfo& v);

vorn::Error FromJSON(const boost::json::value& j, Host& v);
vorn::Error FromJSON(const boost::json::value& j, Batch& v);
vorn::Error FromJSON(const boost::json::value& j, BatchList& v);
vorn::Error FromJSON(const boost::json::value& j, HostListsResponse& v);
vorn::Error FromJSON(const boost::json::value& j, BatchesResponse& v);
vorn::Error FromJSON(const boost::json::value& j, BatchListsResponse& v);
vorn::Error FromJSON(const boost::json::value& j, MonitorOptRequest& v);
vorn::Error FromJSON(const boost::json::value& j, UpdateSubLogResponse& v);
vorn::Error FromJSON(const boost::json::value& j, UserInfo& v);
vorn::Error FromJSON(const boost::json::value& j, HostIdList& v);
vorn::Error FromJSON(const boost::json::value& j, HandleStateChange& v);
vorn::Error FromJSON(const boost::json::value& j, AlertTime& v);
vorn::Error FromJSON(const boost::json::value& j, SSHClient& v);
vorn::Error FromJSON(const boost::json::value& j, Resize& v);
vorn::Error FromJSON(const boost::json::value& j, MonitorAgentInfo& v);

// A list of records as a JSON array.
template <class R>
boost::json::value ToJSONList(const std::vector<R>& list);
// A list passed on as it came: null when there was none, an array (empty or not) otherwise.
template <class R>
boost::json::value ToJSONList(const std::optional<std::vector<R>>& list);

// Reads a form (name and value pairs in order, decoded) into a record: keys match the JSON keys
// exactly, a scalar takes its key's first value, a list of numbers every value of its key, and
// lists of records cannot be given in a form.
using FormValues = std::vector<std::pair<std::string, std::string>>;
vorn::Error FromForm(const FormValues& form, Rule& v);
vorn::Error FromForm(const FormValues& form, MonitorOptRequest& v);
vorn::Error FromForm(const FormValues& form, HandleStateChange& v);

// Parses JSON text into a record: the text's syntax errors and the record's type errors alike.
template <class R>
vorn::Error Unmarshal(std::string_view text, R& v);

}  // namespace vorn::model
