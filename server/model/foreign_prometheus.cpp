// Prometheus's answers: the alerts (a tree decoder and a streaming one) and the query.
#include "server/model/foreign.hpp"
#include "server/model/decoders.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "server/model/foreign_answer.hpp"

namespace vorn::model {
namespace {

using namespace fields;

// The names of the alerts answer's members, shared by its field tables (the tree decoder) and
// by the streaming decoder (ReadPromAlertsAnswer).
template <class R>
struct TextKey {
  const char* key;
  std::string R::*member;
};
const TextKey<PromAlert::Labels> kPromLabelKeys[] = {
    {"alertname", &PromAlert::Labels::alertname},
    {"group", &PromAlert::Labels::group},
    {"userName", &PromAlert::Labels::userName},
    {"departmentName", &PromAlert::Labels::departmentName},
    {"instance", &PromAlert::Labels::instance},
    {"job", &PromAlert::Labels::job},
    {"severity", &PromAlert::Labels::severity},
    {"metric", &PromAlert::Labels::metric},
};
const TextKey<PromAlert::Annotations> kPromAnnotationKeys[] = {
    {"description", &PromAlert::Annotations::description},
    {"summary", &PromAlert::Annotations::summary},
};
const TextKey<PromAlert> kPromAlertTextKeys[] = {
    {"state", &PromAlert::state},
    {"activeAt", &PromAlert::activeAt},
    {"value", &PromAlert::value},
};
const TextKey<PromAlertsAnswer> kPromAnswerTextKeys[] = {
    {"status", &PromAlertsAnswer::status},
    {"error", &PromAlertsAnswer::error},
};
constexpr const char* kPromLabels = "labels";
constexpr const char* kPromAnnotations = "annotations";
constexpr const char* kPromData = "data";
constexpr const char* kPromAlerts = "alerts";

// Loose fields of text members, in the keys' order.
template <class R, size_t N>
std::vector<Field<R>> looseTexts(const TextKey<R> (&keys)[N], std::vector<Field<R>> before = {}) {
  for (const auto& k : keys) before.push_back(Loose(k.key, k.member));
  return before;
}

const std::vector<Field<PromAlert::Labels>>& promLabelFields() {
  static const std::vector<Field<PromAlert::Labels>> f = looseTexts(kPromLabelKeys);
  return f;
}

const std::vector<Field<PromAlert::Annotations>>& promAnnotationFields() {
  static const std::vector<Field<PromAlert::Annotations>> f = looseTexts(kPromAnnotationKeys);
  return f;
}

const std::vector<Field<PromAlert>>& promAlertFields() {
  static const std::vector<Field<PromAlert>> f =
      looseTexts(kPromAlertTextKeys, {LooseRecord(kPromLabels, &PromAlert::labels, promLabelFields),
                                      LooseRecord(kPromAnnotations, &PromAlert::annotations, promAnnotationFields)});
  return f;
}

const std::vector<Field<PromAlertsAnswer::Data>>& promAlertsDataFields() {
  static const std::vector<Field<PromAlertsAnswer::Data>> f = {
      LooseList(kPromAlerts, &PromAlertsAnswer::Data::alerts, promAlertFields)};
  return f;
}

const std::vector<Field<PromAlertsAnswer>>& promAlertsFields() {
  static const std::vector<Field<PromAlertsAnswer>> f = [] {
    auto t = looseTexts(kPromAnswerTextKeys);
    t.push_back(LooseRecord(kPromData, &PromAlertsAnswer::data, promAlertsDataFields));
    return t;
  }();
  return f;
}

const std::vector<Field<PromQueryAnswer::Sample::Metric>>& promMetricFields() {
  static const std::vector<Field<PromQueryAnswer::Sample::Metric>> f = {
      Loose("instance", &PromQueryAnswer::Sample::Metric::instance)};
  return f;
}

const std::vector<Field<PromQueryAnswer::Sample>>& promSampleFields() {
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


// The streaming decoder of the alerts answer: basic_parser's events, read with the names of the
// tables above and the rules of the Loose fields. Each member resets its target when its key is
// seen, so that of duplicate members the last one counts, as in the parsed tree. Counting, it
// only counts the entries it would keep.
class PromAlertsHandler {
 public:
  // The limits of boost::json::parser's own handler, so that a text fails alike.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  PromAlertsHandler(PromAlertsAnswer& v, const char* onlyState, bool counting)
      : v_(v), onlyState_(onlyState), counting_(counting) {}

  bool rootIsObject() const { return rootIsObject_; }
  size_t kept() const { return kept_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Ctx ctx = Ctx::Skip;
    if (stack_.empty()) {
      rootIsObject_ = true;
      ctx = Ctx::Root;
    } else if (stack_.back() == Ctx::Alerts) {
      entry_ = PromAlert{};
      ctx = Ctx::Entry;
    } else if (next_ == Next::Data) {
      ctx = Ctx::Data;
    } else if (next_ == Next::Labels) {
      ctx = Ctx::Labels;
    } else if (next_ == Next::Annotations) {
      ctx = Ctx::Annotations;
    }
    stack_.push_back(ctx);
    scalar();
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::Entry && (!onlyState_ || entry_.state == onlyState_)) {
      ++kept_;
      if (!counting_) v_.data.alerts.push_back(std::move(entry_));
    }
    scalar();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    stack_.push_back(next_ == Next::Alerts ? Ctx::Alerts : Ctx::Skip);
    scalar();
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    stack_.pop_back();
    scalar();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (key_.empty()) {
      member(std::string_view(s.data(), s.size()));
    } else {
      key_.append(s.data(), s.size());
      member(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (text_) text_->append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (text_) text_->append(s.data(), s.size());
    scalar();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The containers: the answer, its data, the list of entries, an entry, its labels and
  // annotations, and anything else (read past).
  enum class Ctx : unsigned char { Root, Data, Alerts, Entry, Labels, Annotations, Skip };
  // What the value after the current key becomes when it is an object or array of the right kind.
  enum class Next : unsigned char { None, Data, Alerts, Labels, Annotations };

  // A value is over (or begins as a container): the key's target is done with.
  bool scalar() {
    text_ = nullptr;
    next_ = Next::None;
    return true;
  }

  // The next value, if a text, goes to s (emptied now: a value of another type leaves it absent).
  void textTo(std::string& s) {
    if (counting_ && &s != &entry_.state) return;
    s.clear();
    text_ = &s;
  }

  template <class R, size_t N>
  void textMember(const TextKey<R> (&keys)[N], R& record, std::string_view k) {
    for (const auto& t : keys) {
      if (k == t.key) return textTo(record.*t.member);
    }
  }

  void member(std::string_view k) {
    text_ = nullptr;
    next_ = Next::None;
    switch (stack_.back()) {
      case Ctx::Root:
        if (k == kPromData) {
          clearEntries();
          next_ = Next::Data;
        } else {
          textMember(kPromAnswerTextKeys, v_, k);
        }
        break;
      case Ctx::Data:
        if (k == kPromAlerts) {
          clearEntries();
          next_ = Next::Alerts;
        }
        break;
      case Ctx::Entry:
        if (k == kPromLabels) {
          if (!counting_) entry_.labels = {};
          next_ = Next::Labels;
        } else if (k == kPromAnnotations) {
          if (!counting_) entry_.annotations = {};
          next_ = Next::Annotations;
        } else {
          textMember(kPromAlertTextKeys, entry_, k);
        }
        break;
      case Ctx::Labels:
        textMember(kPromLabelKeys, entry_.labels, k);
        break;
      case Ctx::Annotations:
        textMember(kPromAnnotationKeys, entry_.annotations, k);
        break;
      default:
        break;
    }
  }

  // A later data or alerts member replaces the entries read so far.
  void clearEntries() {
    kept_ = 0;
    if (!counting_) v_.data.alerts.clear();
  }

  PromAlertsAnswer& v_;
  const char* const onlyState_;
  const bool counting_;
  bool rootIsObject_ = false;
  size_t kept_ = 0;
  std::vector<Ctx> stack_;
  Next next_ = Next::None;
  std::string* text_ = nullptr;
  std::string key_;
  PromAlert entry_;
};

}  // namespace

vorn::Error DecodeJSON(const json::value& j, PromAlertsAnswer& v) { return readAnswer(promAlertsFields(), j, v); }
vorn::Error DecodeJSON(const json::value& j, PromQueryAnswer& v) { return readAnswer(promQueryFields(), j, v); }

Result<PromAlertsAnswer> ReadPromAlertsAnswer(std::string_view text, const char* onlyState) {
  PromAlertsAnswer v;
  // One pass of the streaming decoder; false when the text is no JSON (or memory ran out).
  auto pass = [&](bool counting, size_t& kept, bool& isObject) {
    try {
      json::basic_parser<PromAlertsHandler> p(json::parse_options{}, v, onlyState, counting);
      json::error_code ec;
      const auto n = p.write_some(false, text.data(), text.size(), ec);
      if (ec || n < text.size()) return false;
      kept = p.handler().kept();
      isObject = p.handler().rootIsObject();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  size_t kept = 0;
  bool isObject = false;
  if (pass(true, kept, isObject)) {
    if (!isObject) return vorn::Error("not an object");
    v.data.alerts.reserve(kept);
    if (pass(false, kept, isObject)) return v;
  }
  // A text that is no JSON: the tree decoder tells why, in its own words.
  v = PromAlertsAnswer{};
  json::value tree;
  try {
    tree = json::parse(json::string_view(text.data(), text.size()));
  } catch (const std::exception& e) {
    return vorn::Error(e.what());
  }
  if (auto err = DecodeJSON(tree, v)) return err;
  if (onlyState) std::erase_if(v.data.alerts, [&](const PromAlert& a) { return a.state != onlyState; });
  return v;
}

}  // namespace vorn::model
