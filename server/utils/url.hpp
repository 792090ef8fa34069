// URLs as the service writes and reads them: building, percent-encoding and decoding, and
// host:port with IPv6 literals in brackets. Encoding is Boost.URL's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/utils/result.hpp"

namespace vorn::utils::url {

// Name and value pairs, kept in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

// A query component (application/x-www-form-urlencoded): letters, digits and -._~ as they are,
// a blank as '+', every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// name=value pairs joined by '&', each part escaped by QueryEscape, in the order given.
std::string FormEncode(const Params& params);
// A decoded path escaped again: what a path segment may hold (RFC 3986 pchar) and '/' as they
// are, every other byte as %XX.
std::string PathEscape(std::string_view path);

// Percent-decoding of a query component ('+' is a blank) and of a path ('+' is itself). A '%'
// not followed by two hex digits is kept as written.
std::string QueryUnescape(std::string_view s);
std::string PathUnescape(std::string_view s);
// A query component decoded strictly: a malformed escape is an error naming it
// (invalid URL escape "%zz").
Result<std::string> QueryUnescapeStrict(std::string_view s);
// The name and value pairs of a form-encoded text (a query or a form body), in order, decoded;
// empty pairs are skipped, a pair without '=' has an empty value.
Params ParseForm(std::string_view text);

// host:port; a host holding a ':' (an IPv6 literal not yet in brackets) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The same written onto the end of out.
void AppendHostPort(std::string& out, std::string_view host, std::string_view port);

struct HostPort {
  std::string Host;  // without brackets
  std::string Port;
  bool HasPort = false;
};

// Splits "host", "host:port", "[v6]" and "[v6]:port". A text with more than one ':' outside
// brackets is an error ("address a:b:c: too many colons in address"), as are a missing ']' and
// text after ']' other than ":port".
Result<HostPort> SplitHostPort(std::string_view addr);
// As SplitHostPort, except that an unbracketed text with several ':' is an IPv6 literal
// followed by its port ("::1:8080"): split at the last ':'.
Result<HostPort> SplitHostLastPort(std::string_view addr);
// The host of an address as a scrape target names it: "[v6]" and "[v6]:port" give the IPv6
// literal without brackets; an unbracketed text with several ':' is a bare IPv6 literal, whole;
// otherwise (an IPv4 address or a name, with or without its port) the text before the first ':'.
std::string_view HostOf(std::string_view addr);

// The authority (host:port) of a base URL "http://host:port" (a trailing '/' allowed): any other
// scheme, a missing host or port, user information, a path, a query or a fragment is an error
// saying which.
Result<std::string> ParseBaseURL(std::string_view text);

// scheme://authority/path?query. The authority is host[:port] as JoinHostPort writes it; the
// path goes out as given (already escaped); the query, when it has pairs, is FormEncode's.
struct Url {
  std::string Scheme = "http";
  std::string Authority;
  std::string Path;
  Params Query;

  std::string String() const;
};

}  // namespace vorn::utils::url
