/*
 * Escapes and unescapes URL parts, reads and writes form text, and takes host and port addresses
 * apart or puts them together. The lenient decoders share unescape, which keeps a malformed escape
 * as it stands; QueryUnescapeStrict checks the text first and then uses the same decoder. Both
 * address splitters are one routine that differs only in how it treats several colons without
 * brackets. No state is kept between calls.
 */
#include "server/utils/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "server/utils/escape.hpp"
#include "server/utils/strings.hpp"

namespace vorn::utils::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test must come before the two digit tests, which read s[i + 1] and s[i + 2]; i itself
// must be within s.
bool escapeAt(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// Goes over the text once and does not look at decoded characters again: "%2541" gives "%41", not
// "A".
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (escapeAt(s, i)) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A bracketed host ends at the first ']', and only a port may follow, so "[::1]:8080" gives "::1"
// and "8080". The port is not checked: "host:" has an empty port with HasPort set.
Result<HostPort> split(std::string_view addr, bool lastColon) {
  auto fail = [&](const char* why) { return Error("address " + std::string(addr) + ": " + why); };
  HostPort out;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    out.Host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return fail("unexpected text after ']'");
    out.Port = rest.substr(1);
    out.HasPort = true;
    return out;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    out.Host = addr;
    return out;
  }
  // Without brackets, "::1:8080" could be an address alone or one with a port. It is refused
  // unless lastColon is set, which takes "::1" as host and "8080" as port.
  if (!lastColon && addr.find(':') != colon) return fail("too many colons in address");
  out.Host = addr.substr(0, colon);
  out.Port = addr.substr(colon + 1);
  out.HasPort = true;
  return out;
}

}  // namespace

// A space becomes '+' and a real plus "%2B", so QueryUnescape can tell them apart.
std::string QueryEscape(std::string_view s) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

std::string FormEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Works even when the first key is empty, because its '=' has already been written.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

// Slashes stay as separators, while '%' is encoded, so a path that is already escaped would be
// escaped twice.
std::string PathEscape(std::string_view path) { return boost::urls::encode(path, boost::urls::pchars + '/'); }

std::string QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathUnescape(std::string_view s) { return unescape(s, false); }

Result<std::string> QueryUnescapeStrict(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The error quotes up to three characters from the '%', fewer at the end of the text.
    if (!escapeAt(s, i)) return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    i += 2;
  }
  return QueryUnescape(s);
}

// Splits before decoding, so an encoded '&' or '=' stays inside its key or value. Only the first
// '=' divides: "a=b=c" gives "a" and "b=c". Order and repeated keys are kept.
Params ParseForm(std::string_view text) {
  Params out;
  for (const auto& part : Split(text, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(QueryUnescape(part), "");
    } else {
      out.emplace_back(QueryUnescape(std::string_view(part).substr(0, eq)),
                       QueryUnescape(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
}

void AppendHostPort(std::string& out, std::string_view host, std::string_view port) {
  // A host with a colon needs brackets to keep its colons apart from the port's; one that already
  // has them is left alone.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) out.push_back('[');
  out += host;
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += port;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  AppendHostPort(out, host, port);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view addr) { return split(addr, false); }
Result<HostPort> SplitHostLastPort(std::string_view addr) { return split(addr, true); }

// The result is a view into addr and lives no longer than its text. Two or more colons without
// brackets are taken as a bare IPv6 address and returned whole.
std::string_view HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    if (auto hp = SplitHostPort(addr)) return addr.substr(1, hp->Host.size());
  }
  const auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) != std::string_view::npos) return addr;
  return addr.substr(0, colon);
}

Result<std::string> ParseBaseURL(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return vorn::Error(Quoted(text) + " is not a URL: " + u.error().message());
  if (u->scheme() != "http") return vorn::Error(Quoted(text) + ": only http is spoken");
  if (u->has_userinfo()) return vorn::Error(Quoted(text) + ": no user information may be given");
  if (u->encoded_host().empty() || !u->has_port() || u->port().empty()) {
    return vorn::Error(Quoted(text) + ": host and port are needed");
  }
  if (!(u->encoded_path().empty() || u->encoded_path() == "/") || u->has_query() || u->has_fragment()) {
    return vorn::Error(Quoted(text) + ": a base URL without a path, query or fragment is needed");
  }
  return std::string(u->encoded_host_and_port());
}

// Only Query is encoded here; Authority and Path go in as they stand, so Path must already be
// escaped.
std::string Url::String() const {
  std::string out = Scheme + "://" + Authority + Path;
  if (!Query.empty()) out += "?" + FormEncode(Query);
  return out;
}

}  // namespace vorn::utils::url
