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


boost::json::value ToJSON(const Host& v);
boost::json::value ToJSON(const Batch& v);
boost::json::value ToJSON(const BatchList& v);
boost::json::value ToJSON(const MonitorOptRequest& v);
boost::json::value ToJSON(const UpdateSubLog& v);
boost::json::value ToJSON(const UserInfo& v);
boost::json::value ToJSON(const WebMonitorHostLists& v);
boost::json::value ToJSON(const MonitorAgentInfo& v);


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

// Reads a parsed JSON value into a record.
template <class R>
Result<R> FromJSON(const boost::json::value& j);

// Reads a form into a record (see FormValues).
template <class R>
Result<R> FromForm(const FormValues& form);

// Parses JSON text into a record: the text's syntax errors and the record's type errors alike.
template <class R>
Result<R> Unmarshal(std::string_view text);

// A record as far as it was read, and the error that stopped the reading (none when it was read
// whole), for callers that tell what came even when it could not be read.
template <class R>
struct Decoded {
  R value{};
  vorn::Error error;
};

// Unmarshal keeping what was read before an error.
template <class R>
Decoded<R> UnmarshalPartly(std::string_view text);

}  // namespace vorn::model
