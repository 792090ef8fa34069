// The documents this service answers with beyond the stored records, written through field
// tables like them (members in the order listed).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/model/model.hpp"

namespace vorn::model {

// {"currentMonthSum","monitorSum","upSum","unProcess"}
// {"count","median","p90"}: seconds; median and p90 null without any.
struct Durations {
  int64_t Count = 0;
  std::optional<int64_t> Median;
  std::optional<int64_t> P90;
};
// {"confirm","complete"}
struct HandleTimesOf {
  Durations Confirm;
  Durations Complete;
};
// {"confirm","complete","bySeverity"}: all levels together, then by stored level.
struct HandleTimes {
  HandleTimesOf All;
  std::map<std::string, HandleTimesOf> BySeverity;
};

struct OverviewCounts {
  int64_t CurrentMonthSum = 0;
  int64_t MonitorSum = 0;
  int64_t UpSum = 0;
  int64_t UnProcess = 0;
};

// {"name","value"}: one share of a distribution.
struct NameCount {
  std::string Name;
  int64_t Value = 0;
};

// {"metric","level"}: each null when it could not be counted.
struct PieCounts {
  std::optional<std::vector<NameCount>> Metric;
  std::optional<std::vector<NameCount>> Level;
};

// {"name","data"}: one series of the trend chart, a level and its points [epoch ms of the day, count].
struct AlertSeries {
  std::string Name;
  std::vector<std::pair<int64_t, int64_t>> Data;
};

// {"alert","confirm","complete"}: the latest open, waiting and handled alerts.
struct AlertStateLists {
  std::vector<Alert> Firing;
  std::vector<Alert> Waiting;
  std::vector<Alert> Handled;
};

// {"待确认","已确认","已完成"}: the number of occurrences in each handle state, as the states are
// stored.
struct HandleStateCounts {
  int64_t ToConfirm = 0;
  int64_t Confirmed = 0;
  int64_t Completed = 0;
};

// {"metrics","ruleLevel","alertLevel","alertState"}
struct MetricsAndLevels {
  std::vector<std::string> Metrics;
  std::vector<std::string> RuleLevel;
  std::vector<std::string> AlertLevel;
  std::vector<std::string> AlertState;
};

// {"canNotRemove"}: hosts that rules still name.
struct CanNotRemove {
  std::vector<int64_t> HostIds;
};

// {"success","failed","ignore"}: the outcome of an agent removal per host.
struct RemoveTally {
  std::vector<int64_t> Success;
  std::vector<int64_t> Failed;
  std::vector<int64_t> Ignore;
};

// {"code","error","message"}: the answer to a request whose handler failed unexpectedly.
struct InternalErrorAnswer {
  int64_t Code = 500;
  std::string Error = "服务内部错误，请查看日志获取详细信息";
  std::string Message = "Internal Server Error";
};

// The compact JSON text of that answer, written once.
const std::string& InternalErrorText();

boost::json::value ToJSON(const OverviewCounts& v);
boost::json::value ToJSON(const HandleTimes& v);
boost::json::value ToJSON(const NameCount& v);
boost::json::value ToJSON(const PieCounts& v);
boost::json::value ToJSON(const AlertSeries& v);
boost::json::value ToJSON(const AlertStateLists& v);
boost::json::value ToJSON(const HandleStateCounts& v);
boost::json::value ToJSON(const MetricsAndLevels& v);
boost::json::value ToJSON(const CanNotRemove& v);
boost::json::value ToJSON(const RemoveTally& v);
boost::json::value ToJSON(const InternalErrorAnswer& v);

}  // namespace vorn::model
