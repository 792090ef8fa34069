// Answers of the services this one calls, as records. Names are matched exactly; a member of the
// wrong type counts as absent, except where a record says otherwise.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::model {

// One entry of Prometheus's /api/v1/alerts answer.
struct PromAlert {
  struct Labels {
    std::string alertname, group, userName, departmentName, instance, job, severity, metric;
  } labels;
  struct Annotations {
    std::string description, summary;
  } annotations;
  std::string state;
  std::string activeAt;
  std::string value;
};

// Prometheus's /api/v1/alerts answer: {"status", "error", "data": {"alerts": [...]}}. Entries
// that are not objects are skipped.
struct PromAlertsAnswer {
  std::string status;
  std::string error;
  struct Data {
    std::vector<PromAlert> alerts;
  } data;
};

// Prometheus's /api/v1/query answer, as far as the instance labels of its results: a result
// without a text instance label has none.
struct PromQueryAnswer {
  std::string status;
  struct Sample {
    struct Metric {
      std::optional<std::string> instance;
    } metric;
  };
  struct Data {
    std::vector<Sample> result;
  } data;
};

// The envelope another instance of this service answers with. Null members are absent; code
// must be a whole number and msg a text.
struct PeerAnswer {
  int64_t code = 0;
  std::string msg;
};

// A silence as Alertmanager's API v2 takes it (POST /api/v2/silences); times are RFC 3339.
struct AlertmanagerSilence {
  struct Matcher {
    std::string name, value;
    bool isRegex = false;
    bool isEqual = true;
  };
  std::vector<Matcher> matchers;
  std::string startsAt, endsAt, createdBy, comment;
};
boost::json::value ToJSON(const AlertmanagerSilence& v);
boost::json::value ToJSON(const AlertmanagerSilence::Matcher& v);

// Alertmanager's answer to a new silence (silenceID), and a silence as it reads one back (id,
// comment, its state: "active", "pending" or "expired").
struct AlertmanagerSilenceAnswer {
  std::string silenceID;
  std::string id;
  std::string comment;
  struct Status {
    std::string state;
  } status;
};

// FromJSON (json.hpp) reads each of these from an already parsed answer; an answer that is not
// an object is the error "not an object". A list of silences (GET /api/v2/silences) is read as
// an array whose entries that are no objects are skipped.

// Reads Prometheus's /api/v1/alerts answer straight from its text, without a JSON tree in
// between: the same member names and rules as FromJSON of the parsed text (names exact, of
// duplicate members the last one counts, members of another type absent, entries that are no
// objects skipped) and the same errors (a text that is no JSON fails with the message of
// boost::json::parse, an answer that is not an object with "not an object").
// With onlyState, only the entries in that state are kept. A first pass over the text counts
// the entries kept, so that their list is allocated once, to size.
Result<PromAlertsAnswer> ReadPromAlertsAnswer(std::string_view text, const char* onlyState = nullptr);

}  // namespace vorn::model
