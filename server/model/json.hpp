// JSON forms of the records: one key table per record, used to write (keys in the record's
// order) and to read (keys matched without regard to case, unknown keys ignored, a type
// mismatch is an error naming the field).
#pragma once

#include <boost/json/fwd.hpp>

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

}  // namespace vorn::model
