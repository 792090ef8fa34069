// The header fields that belong to one hop of a proxied exchange (RFC 9110, 7.6.1) and the
// header a proxied request carries upstream. Plain text rules, apart from the wire.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/context.hpp"

namespace vorn::http {

// The field names a Connection header lists (comma-separated, blanks around them dropped).
std::vector<std::string> ConnectionListed(std::string_view connection);

// Whether a field stays on its hop: one of the fixed hop-by-hop names, or a name the message's
// Connection header lists (`listed`, from ConnectionListed); names compare case-insensitively.
bool IsHopByHop(std::string_view name, const std::vector<std::string>& listed);

// The client's header fields as they go upstream, in their order: without the hop-by-hop ones
// and those the proxy sets itself (Host, Content-Length, Expect); the X-Forwarded-For values
// joined into one field, last, with the peer's address appended when there is one.
std::vector<Headers::Field> ForwardedRequestFields(const Headers& request, std::string_view peer);

}  // namespace vorn::http
