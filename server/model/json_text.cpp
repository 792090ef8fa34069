// JSON text and lists of records: parsing a text into a record with the syntax errors a decoder
// reports, and lists written as arrays.
#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/answers.hpp"
#include "server/model/foreign.hpp"
#include "server/model/fieldtable.hpp"
#include "server/model/foreign.hpp"
#include "server/utils/strings.hpp"

namespace vorn::model {
namespace json = boost::json;
using fields::encList;
namespace {

// A byte as decoders name it in their errors: the character of that code (U+0000 to U+00FF)
// in single quotes, escaped where it is not printable. Always UTF-8, whatever the byte.
std::string quotedChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return utils::Sprintf("'\\x%02x'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  if (c <= 0xA0 || c == 0xAD) return utils::Sprintf("'\\u%04x'", c);  // controls, no-break space, soft hyphen
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// The syntax error of a JSON text, as a decoder reports it.
vorn::Error syntaxError(std::string_view text, const boost::system::error_code& ec) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || ec == json::error::incomplete) return vorn::Error("unexpected end of JSON input");
  char c = text[i];
  if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n')) {
    return vorn::Error("invalid character " + quotedChar(static_cast<unsigned char>(c)) +
                       " looking for beginning of value");
  }
  return vorn::Error("invalid JSON: " + ec.message());
}

}  // namespace

template <class R>
json::value ToJSONList(const std::vector<R>& list) {
  return encList(list);
}

template <class R>
json::value ToJSONList(const std::optional<std::vector<R>>& list) {
  return list ? encList(*list) : json::value(nullptr);
}

template <class R>
vorn::Error Unmarshal(std::string_view text, R& v) {
  // The tree lives only while the record is read from it (records copy what they keep), so its
  // nodes come from one arena released at once instead of an allocation each.
  unsigned char first[4096];
  json::monotonic_resource arena(first, sizeof first);
  boost::system::error_code ec;
  json::value j = json::parse(text, ec, &arena);
  if (ec) return syntaxError(text, ec);
  return FromJSON(j, v);
}

template json::value ToJSONList(const std::vector<Host>&);
template json::value ToJSONList(const std::vector<Batch>&);
template json::value ToJSONList(const std::vector<BatchList>&);
template json::value ToJSONList(const std::vector<WebMonitorHostLists>&);
template json::value ToJSONList(const std::vector<Rule>&);
template json::value ToJSONList(const std::vector<Alert>&);
template json::value ToJSONList(const std::vector<NameCount>&);
template json::value ToJSONList(const std::vector<AlertSeries>&);
template json::value ToJSONList(const std::optional<std::vector<Batch>>&);
template json::value ToJSONList(const std::optional<std::vector<NameCount>>&);
template json::value ToJSONList(const std::optional<std::vector<BatchList>>&);
template vorn::Error Unmarshal(std::string_view, HostListsResponse&);
template vorn::Error Unmarshal(std::string_view, BatchesResponse&);
template vorn::Error Unmarshal(std::string_view, BatchListsResponse&);
template vorn::Error Unmarshal(std::string_view, MonitorOptRequest&);
template vorn::Error Unmarshal(std::string_view, MonitorOptResponse&);
template vorn::Error Unmarshal(std::string_view, UpdateSubLogResponse&);
template vorn::Error Unmarshal(std::string_view, UserInfo&);
template vorn::Error Unmarshal(std::string_view, HostIdList&);
template vorn::Error Unmarshal(std::string_view, HandleStateChange&);
template vorn::Error Unmarshal(std::string_view, PromQueryAnswer&);
template vorn::Error Unmarshal(std::string_view, PeerAnswer&);
template vorn::Error Unmarshal(std::string_view, AlertTime&);
template vorn::Error Unmarshal(std::string_view, SSHClient&);
template vorn::Error Unmarshal(std::string_view, Resize&);
template vorn::Error Unmarshal(std::string_view, MonitorAgentInfo&);
template vorn::Error Unmarshal(std::string_view, Rule&);
template vorn::Error Unmarshal(std::string_view, Alert&);
template vorn::Error Unmarshal(std::string_view, AlertmanagerSilenceAnswer&);
template vorn::Error Unmarshal(std::string_view, std::vector<AlertmanagerSilenceAnswer>&);

}  // namespace vorn::model
