// JSON text and lists of records: parsing a text into a record with the syntax errors a decoder
// reports, and lists written as arrays.
#include "server/model/json.hpp"

#include <boost/json.hpp>

#include "server/model/answers.hpp"
#include "server/model/decoders.hpp"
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
  // The quote and the backslash are escaped too, so neither is mistaken for the delimiter or an
  // escape.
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
  // What remains is 0xA1 to 0xFF, two bytes in UTF-8: the top two bits go into the lead byte, the
  // low six into the next. 0xE9 becomes 0xC3 0xA9, the letter é.
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// The syntax error of a JSON text, as a decoder reports it.
vorn::Error syntaxError(std::string_view text, const boost::system::error_code& ec) {
  size_t i = text.find_first_not_of(" \t\r\n");
  // Comes first because text[i] below needs a character to exist. It covers an empty or blank text
  // and one that breaks off inside a value, such as {"a":1 without its closing brace.
  if (i == std::string_view::npos || ec == json::error::incomplete) return vorn::Error("unexpected end of JSON input");
  char c = text[i];
  // Only the first character after the white space is judged: <html> is reported with '<'. Of a
  // multi-byte character just the first byte is named, so a text starting with é (0xC3 0xA9)
  // reports 'Ã'.
  if (!(c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n')) {
    return vorn::Error("invalid character " + quotedChar(static_cast<unsigned char>(c)) +
                       " looking for beginning of value");
  }
  // The text began like a value and went wrong later, as in {"a" 1}, so the parser's own message
  // is passed on.
  return vorn::Error("invalid JSON: " + ec.message());
}

}  // namespace

template <class R>
json::value ToJSONList(const std::vector<R>& list) {
  return encList(list);
}

// An absent list becomes null, while one that is present but empty is still encoded as a list, so
// the two stay apart.
template <class R>
json::value ToJSONList(const std::optional<std::vector<R>>& list) {
  return list ? encList(*list) : json::value(nullptr);
}

// When DecodeJSON reports an error, the record it may have partly filled is dropped. R stands only
// in the return type, so callers name it: FromJSON<Rule>(j).
template <class R>
Result<R> FromJSON(const json::value& j) {
  R v;
  if (auto err = DecodeJSON(j, v)) return err;
  return v;
}

template <class R>
Result<R> FromForm(const FormValues& form) {
  R v;
  if (auto err = DecodeForm(form, v)) return err;
  return v;
}

// Gives the record and the error side by side. After a syntax error the record holds just its
// defaults; after a decoding error it holds whatever DecodeJSON had stored by then.
template <class R>
Decoded<R> UnmarshalPartly(std::string_view text) {
  // The tree lives only while the record is read from it (records copy what they keep), so its
  // nodes come from one arena released at once instead of an allocation each.
  unsigned char first[4096];
  // The arena uses the stack buffer first and takes heap blocks once that is full. It must be
  // declared before j, which points into it without owning it, so that j is destroyed first.
  json::monotonic_resource arena(first, sizeof first);
  boost::system::error_code ec;
  // Malformed text sets ec and yields null instead of throwing; the test of ec below keeps that
  // null from being decoded as if it had been sent.
  json::value j = json::parse(text, ec, &arena);
  Decoded<R> out;
  out.error = ec ? syntaxError(text, ec) : DecodeJSON(j, out.value);
  return out;
}

template <class R>
Result<R> Unmarshal(std::string_view text) {
  auto d = UnmarshalPartly<R>(text);
  if (d.error) return d.error;
  // d.value is a member, not a local variable, so without the move its strings and lists would be
  // copied.
  return std::move(d.value);
}

// The template bodies stand in this source file, so other files can link only against the types
// instantiated from here on. A new record type needs a line for each function used with it.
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
template Result<RuleTarget> FromJSON(const json::value&);
template Result<Rule> FromJSON(const json::value&);
template Result<Alert> FromJSON(const json::value&);
template Result<MonitorHostLists> FromJSON(const json::value&);
template Result<MonitorOptResponse> FromJSON(const json::value&);
template Result<Host> FromJSON(const json::value&);
template Result<Batch> FromJSON(const json::value&);
template Result<BatchList> FromJSON(const json::value&);
template Result<HostListsResponse> FromJSON(const json::value&);
template Result<BatchesResponse> FromJSON(const json::value&);
template Result<BatchListsResponse> FromJSON(const json::value&);
template Result<MonitorOptRequest> FromJSON(const json::value&);
template Result<UpdateSubLogResponse> FromJSON(const json::value&);
template Result<UserInfo> FromJSON(const json::value&);
template Result<HostIdList> FromJSON(const json::value&);
template Result<HandleStateChange> FromJSON(const json::value&);
template Result<AlertTime> FromJSON(const json::value&);
template Result<SSHClient> FromJSON(const json::value&);
template Result<Resize> FromJSON(const json::value&);
template Result<MonitorAgentInfo> FromJSON(const json::value&);
template Result<PromAlertsAnswer> FromJSON(const json::value&);
template Result<PromQueryAnswer> FromJSON(const json::value&);
template Result<PeerAnswer> FromJSON(const json::value&);
template Result<AlertmanagerSilenceAnswer> FromJSON(const json::value&);
template Result<std::vector<AlertmanagerSilenceAnswer>> FromJSON(const json::value&);
template Result<Rule> FromForm(const FormValues&);
template Result<MonitorOptRequest> FromForm(const FormValues&);
template Result<HandleStateChange> FromForm(const FormValues&);
template Result<HostListsResponse> Unmarshal(std::string_view);
template Result<BatchesResponse> Unmarshal(std::string_view);
template Result<BatchListsResponse> Unmarshal(std::string_view);
template Result<MonitorOptRequest> Unmarshal(std::string_view);
template Result<MonitorOptResponse> Unmarshal(std::string_view);
template Result<UpdateSubLogResponse> Unmarshal(std::string_view);
template Result<UserInfo> Unmarshal(std::string_view);
template Result<HostIdList> Unmarshal(std::string_view);
template Result<HandleStateChange> Unmarshal(std::string_view);
template Result<PromQueryAnswer> Unmarshal(std::string_view);
template Result<PeerAnswer> Unmarshal(std::string_view);
template Result<AlertTime> Unmarshal(std::string_view);
template Result<SSHClient> Unmarshal(std::string_view);
template Result<Resize> Unmarshal(std::string_view);
template Result<MonitorAgentInfo> Unmarshal(std::string_view);
template Result<Rule> Unmarshal(std::string_view);
template Result<Alert> Unmarshal(std::string_view);
template Result<AlertmanagerSilenceAnswer> Unmarshal(std::string_view);
template Result<std::vector<AlertmanagerSilenceAnswer>> Unmarshal(std::string_view);
// Unmarshal instantiates this for its own types only implicitly; the explicit line lets other
// source files call it directly.
template Decoded<MonitorOptResponse> UnmarshalPartly(std::string_view);

}  // namespace vorn::model
