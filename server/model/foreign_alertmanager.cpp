// Alertmanager's silences: the one this service posts and the answers it reads.
#include "server/model/foreign.hpp"

#include "server/model/decoders.hpp"
#include "server/model/foreign_answer.hpp"

namespace vorn::model {
namespace {

using namespace fields;

const std::vector<Field<AlertmanagerSilence::Matcher>>& silenceMatcherFields() {
  using R = AlertmanagerSilence::Matcher;
  static const std::vector<Field<R>> f = {Out("name", &R::name), Out("value", &R::value), Out("isRegex", &R::isRegex),
                                          Out("isEqual", &R::isEqual)};
  return f;
}

const std::vector<Field<AlertmanagerSilence>>& silenceFields() {
  using R = AlertmanagerSilence;
  // writeAll inserts members in this order, so reordering the entries changes the text that is
  // produced. Without matchers, an empty array is written rather than the member being left out.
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
  // One table serves two shapes: the answer to a new silence fills silenceID, while a silence read
  // back fills id, comment and status.state. Whatever the other shape lacks simply stays empty.
  static const std::vector<Field<AlertmanagerSilenceAnswer>> f = {
      Loose("silenceID", &AlertmanagerSilenceAnswer::silenceID),
      Loose("id", &AlertmanagerSilenceAnswer::id),
      Loose("comment", &AlertmanagerSilenceAnswer::comment),
      LooseRecord("status", &AlertmanagerSilenceAnswer::status, silenceStatusFields),
  };
  return f;
}

}  // namespace

vorn::Error DecodeJSON(const json::value& j, AlertmanagerSilenceAnswer& v) {
  return readAnswer(silenceAnswerFields(), j, v);
}
vorn::Error DecodeJSON(const json::value& j, std::vector<AlertmanagerSilenceAnswer>& v) {
  // Cleared before the type check, so after an error about the type the caller holds an empty
  // list, not entries of an earlier read.
  v.clear();
  if (!j.is_array()) return vorn::Error("not an array");
  for (const auto& item : j.get_array()) {
    // Skipping means that positions in v need not match those in the array: [{"id":"a"}, null,
    // {"id":"b"}] gives two entries.
    if (!item.is_object()) continue;
    // A new record for each item keeps a member missing from this silence from showing the
    // previous one's value.
    AlertmanagerSilenceAnswer s;
    if (auto err = readAnswer(silenceAnswerFields(), item, s)) return err;
    v.push_back(std::move(s));
  }
  return {};
}

json::value ToJSON(const AlertmanagerSilence& v) { return writeAll(silenceFields(), v); }
json::value ToJSON(const AlertmanagerSilence::Matcher& v) { return writeAll(silenceMatcherFields(), v); }

}  // namespace vorn::model
