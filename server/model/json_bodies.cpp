// JSON forms of the request bodies that name no stored record: host id lists, handle-state
// changes, alert time ranges, and the web terminal's connection and window size.
#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/decoders.hpp"
#include "server/model/fieldtable.hpp"

namespace vorn::model {
namespace json = boost::json;
namespace {

using namespace fields;

// Decodes small request bodies into their records, each DecodeJSON passing its own key table and
// record name to readAll. No table here is used for writing, so a key's spelling affects only what
// is accepted and how errors name it. HandleStateChange can also arrive as a form, through the
// table its JSON decoder uses.
const std::vector<Field<HostIdList>>& hostIdListFields() {
  static const std::vector<Field<HostIdList>> f = {F("HostIdList", "hostIds", &HostIdList::HostIds)};
  return f;
}

// Both decoders share these keys but match them differently: "State" is accepted for state in
// JSON, while a form must spell it "state".
const std::vector<Field<HandleStateChange>>& handleStateFields() {
  static const std::vector<Field<HandleStateChange>> f = {
      F("HandleStateChange", "ids", &HandleStateChange::Ids),
      F("HandleStateChange", "state", &HandleStateChange::State),
  };
  return f;
}

const std::vector<Field<AlertTime>>& alertTimeFields() {
  static const std::vector<Field<AlertTime>> f = {
      F("AlertTime", "start", &AlertTime::Start),
      F("AlertTime", "end", &AlertTime::End),
  };
  return f;
}

const std::vector<Field<SSHClient>>& sshClientFields() {
  static const std::vector<Field<SSHClient>> f = {
      F("SSHClient", "username", &SSHClient::Username),
      F("SSHClient", "password", &SSHClient::Password),
      F("SSHClient", "ipaddress", &SSHClient::IpAddress),
      F("SSHClient", "port", &SSHClient::Port),
  };
  return f;
}

// The capitals do not bind the sender, since JSON keys match without regard to case: {"columns":
// 120, "rows": 40} sets Columns to 120 and Rows to 40.
const std::vector<Field<Resize>>& resizeFields() {
  static const std::vector<Field<Resize>> f = {
      F("Resize", "Columns", &Resize::Columns),
      F("Resize", "Rows", &Resize::Rows),
  };
  return f;
}
}  // namespace

vorn::Error DecodeJSON(const json::value& j, HostIdList& v) { return readAll(hostIdListFields(), j, v, "HostIdList"); }
vorn::Error DecodeJSON(const json::value& j, HandleStateChange& v) {
  return readAll(handleStateFields(), j, v, "HandleStateChange");
}
vorn::Error DecodeJSON(const json::value& j, AlertTime& v) { return readAll(alertTimeFields(), j, v, "AlertTime"); }
vorn::Error DecodeJSON(const json::value& j, SSHClient& v) { return readAll(sshClientFields(), j, v, "SSHClient"); }
vorn::Error DecodeJSON(const json::value& j, Resize& v) { return readAll(resizeFields(), j, v, "Resize"); }
vorn::Error DecodeForm(const FormValues& form, HandleStateChange& v) { return readForm(handleStateFields(), form, v); }

}  // namespace vorn::model
