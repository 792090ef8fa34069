/*
 * Defines the JSON form of the answer types, each as a table of output fields that pairs a key
 * with a member or with a function computing the value. A ToJSON overload passes its type's table
 * and the value to writeAll. Types that contain others call the inner table from a function in
 * their own, so a nested object has the same form wherever it appears. The tables are static
 * locals, built on first use and shared by later calls.
 */
#include "server/model/answers.hpp"

#include "server/model/fieldtable.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::model {
namespace {

using namespace fields;

const std::vector<Field<OverviewCounts>>& overviewFields() {
  using R = OverviewCounts;
  static const std::vector<Field<R>> f = {
      Out("currentMonthSum", &R::CurrentMonthSum),
      Out("monitorSum", &R::MonitorSum),
      Out("upSum", &R::UpSum),
      Out("unProcess", &R::UnProcess),
  };
  return f;
}

// A missing value is written as null and its key stays in the object; a measured 0 remains 0.
json::value orNull(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// The count is always a number, while median and p90 can be null.
const std::vector<Field<Durations>>& durationsFields() {
  using R = Durations;
  static const std::vector<Field<R>> f = {
      Out("count", &R::Count),
      Out<R>("median", [](const R& v) { return orNull(v.Median); }),
      Out<R>("p90", [](const R& v) { return orNull(v.P90); }),
  };
  return f;
}

const std::vector<Field<HandleTimesOf>>& handleTimesOfFields() {
  using R = HandleTimesOf;
  static const std::vector<Field<R>> f = {
      Out<R>("confirm", [](const R& v) { return writeAll(durationsFields(), v.Confirm); }),
      Out<R>("complete", [](const R& v) { return writeAll(durationsFields(), v.Complete); }),
  };
  return f;
}

// The two parts of All are written at the top level beside "bySeverity", so All has no key of its
// own. The entries under "bySeverity" repeat the same confirm and complete pair per level.
const std::vector<Field<HandleTimes>>& handleTimesFields() {
  using R = HandleTimes;
  static const std::vector<Field<R>> f = {
      Out<R>("confirm", [](const R& v) { return writeAll(durationsFields(), v.All.Confirm); }),
      Out<R>("complete", [](const R& v) { return writeAll(durationsFields(), v.All.Complete); }),
      Out<R>("bySeverity",
             [](const R& v) {
               // Starts as an object, so without severities the answer holds {} and not null.
               json::object o;
               for (const auto& [level, times] : v.BySeverity) o[level] = writeAll(handleTimesOfFields(), times);
               return json::value(std::move(o));
             }),
  };
  return f;
}

const std::vector<Field<NameCount>>& nameCountFields() {
  static const std::vector<Field<NameCount>> f = {Out("name", &NameCount::Name), Out("value", &NameCount::Value)};
  return f;
}

const std::vector<Field<PieCounts>>& pieFields() {
  static const std::vector<Field<PieCounts>> f = {
      Out<PieCounts>("metric", [](const PieCounts& v) { return ToJSONList(v.Metric); }),
      Out<PieCounts>("level", [](const PieCounts& v) { return ToJSONList(v.Level); }),
  };
  return f;
}

const std::vector<Field<AlertSeries>>& seriesFields() {
  static const std::vector<Field<AlertSeries>> f = {
      Out("name", &AlertSeries::Name),
      Out<AlertSeries>("data",
                       [](const AlertSeries& v) {
                         json::array points;
                         // Each point is an array of two, the day and then its count, in the order
                         // of v.Data. A series without data gives an empty array.
                         for (const auto& [day, count] : v.Data) points.push_back(json::array{day, count});
                         return json::value(std::move(points));
                       }),
  };
  return f;
}

// The keys differ from the members: Firing goes out as "alert", Waiting as "confirm" and Handled
// as "complete". Renaming a member is harmless, but changing a key changes the answer.
const std::vector<Field<AlertStateLists>>& stateListFields() {
  using R = AlertStateLists;
  static const std::vector<Field<R>> f = {
      Out<R>("alert", [](const R& v) { return ToJSONList(v.Firing); }),
      Out<R>("confirm", [](const R& v) { return ToJSONList(v.Waiting); }),
      Out<R>("complete", [](const R& v) { return ToJSONList(v.Handled); }),
  };
  return f;
}

// The keys are the state constants themselves rather than literals, so changing a constant changes
// this answer too.
const std::vector<Field<HandleStateCounts>>& handleStateCountsFields() {
  using R = HandleStateCounts;
  static const std::vector<Field<R>> f = {
      Out(kStateToConfirm, &R::ToConfirm),
      Out(kStateConfirmed, &R::Confirmed),
      Out(kStateCompleted, &R::Completed),
  };
  return f;
}

// The rule's level and the alert's level are separate members and go out under separate keys.
const std::vector<Field<MetricsAndLevels>>& metricsAndLevelsFields() {
  using R = MetricsAndLevels;
  static const std::vector<Field<R>> f = {
      Out("metrics", &R::Metrics),
      Out("ruleLevel", &R::RuleLevel),
      Out("alertLevel", &R::AlertLevel),
      Out("alertState", &R::AlertState),
  };
  return f;
}

// The ids are wrapped in an object under one key, not sent as a bare list.
const std::vector<Field<CanNotRemove>>& canNotRemoveFields() {
  static const std::vector<Field<CanNotRemove>> f = {Out("canNotRemove", &CanNotRemove::HostIds)};
  return f;
}

const std::vector<Field<RemoveTally>>& removeTallyFields() {
  static const std::vector<Field<RemoveTally>> f = {
      Out("success", &RemoveTally::Success),
      Out("failed", &RemoveTally::Failed),
      Out("ignore", &RemoveTally::Ignore),
  };
  return f;
}

const std::vector<Field<InternalErrorAnswer>>& internalErrorFields() {
  using R = InternalErrorAnswer;
  static const std::vector<Field<R>> f = {Out("code", &R::Code), Out("error", &R::Error), Out("message", &R::Message)};
  return f;
}

}  // namespace

// The argument's type picks the overload and with it the table; a new answer type needs both.
json::value ToJSON(const OverviewCounts& v) { return writeAll(overviewFields(), v); }
json::value ToJSON(const HandleTimes& v) { return writeAll(handleTimesFields(), v); }
json::value ToJSON(const NameCount& v) { return writeAll(nameCountFields(), v); }
json::value ToJSON(const PieCounts& v) { return writeAll(pieFields(), v); }
json::value ToJSON(const AlertSeries& v) { return writeAll(seriesFields(), v); }
json::value ToJSON(const AlertStateLists& v) { return writeAll(stateListFields(), v); }
json::value ToJSON(const HandleStateCounts& v) { return writeAll(handleStateCountsFields(), v); }
json::value ToJSON(const MetricsAndLevels& v) { return writeAll(metricsAndLevelsFields(), v); }
json::value ToJSON(const CanNotRemove& v) { return writeAll(canNotRemoveFields(), v); }
json::value ToJSON(const RemoveTally& v) { return writeAll(removeTallyFields(), v); }
json::value ToJSON(const InternalErrorAnswer& v) { return writeAll(internalErrorFields(), v); }

// Serialized once from a default-constructed answer, so the text follows the defaults of
// InternalErrorAnswer. Later calls return the same string without building any JSON, and callers
// get a reference to it, not a copy.
const std::string& InternalErrorText() {
  static const std::string text = utils::MarshalJSON(ToJSON(InternalErrorAnswer{}));
  return text;
}

}  // namespace vorn::model
