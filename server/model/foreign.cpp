/*
 * Turns parsed answers of Prometheus, Alertmanager and another instance of this service into
 * records, and writes a silence as JSON. Each record has a field table, and an outer table names
 * the function of an inner one, so a FromJSON call goes through readAnswer into readMembers and
 * descends one table per nested object. Most read fields skip a value of the wrong type, while
 * those of PeerAnswer report it. Writing runs the other way, from ToJSON through writeAll over
 * tables whose fields have no reader.
 */
#include "server/model/foreign.hpp"

#include "server/model/fieldtable.hpp"

namespace vorn::model {
namespace {

using namespace fields;

const std::vector<Field<PromAlert::Labels>>& promLabelFields() {
  using R = PromAlert::Labels;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first initialisation safe when several threads arrive at once.
  static const std::vector<Field<R>> f = {
      Loose("alertname", &R::alertname), Loose("group", &R::group),       Loose("userName", &R::userName),
      Loose("departmentName", &R::departmentName), Loose("instance", &R::instance), Loose("job", &R::job),
      Loose("severity", &R::severity),   Loose("metric", &R::metric),
  };
  return f;
}

const std::vector<Field<PromAlert::Annotations>>& promAnnotationFields() {
  using R = PromAlert::Annotations;
  static const std::vector<Field<R>> f = {Loose("description", &R::description), Loose("summary", &R::summary)};
  return f;
}

const std::vector<Field<PromAlert>>& promAlertFields() {
  // The inner tables are passed as functions, not called here: each is built only when a value
  // that is an object is first read. If labels is missing or no object, all label texts stay empty
  // and the alert itself is still kept.
  static const std::vector<Field<PromAlert>> f = {
      LooseRecord("labels", &PromAlert::labels, promLabelFields),
      LooseRecord("annotations", &PromAlert::annotations, promAnnotationFields),
      Loose("state", &PromAlert::state),
      Loose("activeAt", &PromAlert::activeAt),
      Loose("value", &PromAlert::value),
  };
  return f;
}

const std::vector<Field<PromAlertsAnswer::Data>>& promAlertsDataFields() {
  // LooseList appends to the list without clearing it, so reading two answers into the same record
  // would join their alerts. An array such as [{"state":"firing"}, 7] adds one alert.
  static const std::vector<Field<PromAlertsAnswer::Data>> f = {
      LooseList("alerts", &PromAlertsAnswer::Data::alerts, promAlertFields)};
  return f;
}

const std::vector<Field<PromAlertsAnswer>>& promAlertsFields() {
  // No field in this table or those below it returns an error, so reading fails only when the
  // answer is no object. An answer that reports a failure is therefore read successfully, and
  // callers must look at status themselves.
  static const std::vector<Field<PromAlertsAnswer>> f = {
      Loose("status", &PromAlertsAnswer::status),
      Loose("error", &PromAlertsAnswer::error),
      LooseRecord("data", &PromAlertsAnswer::data, promAlertsDataFields),
  };
  return f;
}

const std::vector<Field<PromQueryAnswer::Sample::Metric>>& promMetricFields() {
  // The member is optional so that a missing or non-text label (no value) stays distinct from a
  // label that is present but empty.
  static const std::vector<Field<PromQueryAnswer::Sample::Metric>> f = {
      Loose("instance", &PromQueryAnswer::Sample::Metric::instance)};
  return f;
}

const std::vector<Field<PromQueryAnswer::Sample>>& promSampleFields() {
  // A result object without a usable metric still becomes a Sample, so the list's length counts
  // the result objects, not the instances found.
  static const std::vector<Field<PromQueryAnswer::Sample>> f = {
      LooseRecord("metric", &PromQueryAnswer::Sample::metric, promMetricFields)};
  return f;
}

const std::vector<Field<PromQueryAnswer::Data>>& promQueryDataFields() {
  static const std::vector<Field<PromQueryAnswer::Data>> f = {
      LooseList("result", &PromQueryAnswer::Data::result, promSampleFields)};
  return f;
}

const std::vector<Field<PromQueryAnswer>>& promQueryFields() {
  static const std::vector<Field<PromQueryAnswer>> f = {
      Loose("status", &PromQueryAnswer::status),
      LooseRecord("data", &PromQueryAnswer::data, promQueryDataFields),
  };
  return f;
}

const std::vector<Field<PeerAnswer>>& peerFields() {
  // Written out by hand because Loose would silently drop a wrong type. Fields are read in this
  // order, so with both members faulty the error about code is the one returned.
  static const std::vector<Field<PeerAnswer>> f = {
      Field<PeerAnswer>{"code", nullptr,
                        [](const json::value& j, PeerAnswer& v) {
                          // Null leaves the member as it was, so in a fresh record a null code, an
                          // absent code and a sent 0 all end up as 0.
                          if (j.is_null()) return vorn::Error();
                          boost::system::error_code ec;
                          // The overload with an error code reports a failed conversion instead of
                          // throwing. It converts by value, not by notation: 200 and 200.0 both
                          // give 200, while 1.5 sets ec. The assignment comes before the check, so
                          // code must not be used once an error is returned.
                          if (j.is_number()) v.code = j.to_number<int64_t>(ec);
                          if (!j.is_number() || ec) return vorn::Error("json: cannot unmarshal code of the answer into int");
                          return vorn::Error();
                        },
                        nullptr},
      Field<PeerAnswer>{"msg", nullptr,
                        [](const json::value& j, PeerAnswer& v) {
                          if (j.is_null()) return vorn::Error();
                          if (!j.is_string()) return vorn::Error("json: cannot unmarshal msg of the answer into string");
                          v.msg = std::string(j.get_string());
                          return vorn::Error();
                        },
                        nullptr},
  };
  return f;
}

const std::vector<Field<AlertmanagerSilence::Matcher>>& silenceMatcherFields() {
  using R = AlertmanagerSilence::Matcher;
  // Both flags are written even when they hold their defaults, so the receiver is told isEqual
  // explicitly.
  static const std::vector<Field<R>> f = {Out("name", &R::name), Out("value", &R::value), Out("isRegex", &R::isRegex),
                                          Out("isEqual", &R::isEqual)};
  return f;
}

const std::vector<Field<AlertmanagerSilence>>& silenceFields() {
  using R = AlertmanagerSilence;
  // The matchers need a function of their own because enc has no overload for a list of records.
  // encList calls ToJSON on each matcher, which leads back to silenceMatcherFields.
  static const std::vector<Field<R>> f = {
      Out<R>("matchers", [](const R& v) { return encList(v.matchers); }),
      Out("startsAt", &R::startsAt),
      Out("endsAt", &R::endsAt),
      Out("createdBy", &R::createdBy),
      Out("comment", &R::comment),
  };
  return f;
}

const std::vector<Field<AlertmanagerSilenceAnswer::Status>>& silenceStatusFields() {
  static const std::vector<Field<AlertmanagerSilenceAnswer::Status>> f = {
      Loose("state", &AlertmanagerSilenceAnswer::Status::state)};
  return f;
}

const std::vector<Field<AlertmanagerSilenceAnswer>>& silenceAnswerFields() {
  static const std::vector<Field<AlertmanagerSilenceAnswer>> f = {
      Loose("silenceID", &AlertmanagerSilenceAnswer::silenceID),
      LooseRecord("status", &AlertmanagerSilenceAnswer::status, silenceStatusFields),
  };
  return f;
}

template <class T>
vorn::Error readAnswer(const std::vector<Field<T>>& fields, const json::value& j, T& v) {
  // Null is refused as well, unlike in readAll, which accepts it and changes nothing. Members the
  // answer lacks keep what v held before, so callers should pass a fresh record.
  if (!j.is_object()) return vorn::Error("not an object");
  return readMembers(fields, j.get_object(), v, Names::Exact);
}

}  // namespace

vorn::Error FromJSON(const json::value& j, PromAlertsAnswer& v) { return readAnswer(promAlertsFields(), j, v); }
vorn::Error FromJSON(const json::value& j, PromQueryAnswer& v) { return readAnswer(promQueryFields(), j, v); }
vorn::Error FromJSON(const json::value& j, PeerAnswer& v) { return readAnswer(peerFields(), j, v); }
vorn::Error FromJSON(const json::value& j, AlertmanagerSilenceAnswer& v) {
  return readAnswer(silenceAnswerFields(), j, v);
}
json::value ToJSON(const AlertmanagerSilence& v) { return writeAll(silenceFields(), v); }
json::value ToJSON(const AlertmanagerSilence::Matcher& v) { return writeAll(silenceMatcherFields(), v); }

}  // namespace vorn::model
