/*
 * Splits a Connection header into names, tests fields against those and a fixed list, and uses
 * both to build the fields sent upstream. The forwarding chain is rebuilt apart from the copy
 * loop.
 */
#include "server/http/hop_by_hop.hpp"

#include "server/utils/strings.hpp"

namespace vorn::http {

std::vector<std::string> ConnectionListed(std::string_view connection) {
  std::vector<std::string> names;
  for (const auto& listed : utils::Split(connection, ",")) {
    auto t = utils::TrimSpace(listed);
    // Empty items vanish: "close, , X-A" gives "close" and "X-A".
    if (!t.empty()) names.emplace_back(t);
  }
  return names;
}

bool IsHopByHop(std::string_view name, const std::vector<std::string>& listed) {
  static const char* names[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (auto n : names)
    if (utils::EqualFold(name, n)) return true;
  for (const auto& l : listed)
    if (utils::EqualFold(name, l)) return true;
  return false;
}

std::vector<Headers::Field> ForwardedRequestFields(const Headers& request, std::string_view peer) {
  const auto connection = ConnectionListed(request.Get("Connection"));
  std::vector<Headers::Field> out;
  for (const auto& [name, value] : request.Fields()) {
    // X-Forwarded-For is skipped here because the joined field added below replaces it; copying it
    // too would send the chain twice.
    if (IsHopByHop(name, connection) || utils::EqualFold(name, "Host") || utils::EqualFold(name, "Content-Length") ||
        utils::EqualFold(name, "Expect") || utils::EqualFold(name, "X-Forwarded-For")) {
      continue;
    }
    out.emplace_back(name, value);
  }
  // A chain the client's Connection header lists stays on its hop: only the peer goes on.
  std::string forwardedFor = IsHopByHop("X-Forwarded-For", connection) ? "" : request.Joined("X-Forwarded-For");
  // Values "a" and "b" with peer "c" give "a, b, c"; no values give "c"; with no peer either, the
  // field is left out.
  if (!peer.empty()) forwardedFor.append(forwardedFor.empty() ? "" : ", ").append(peer);
  if (!forwardedFor.empty()) out.emplace_back("X-Forwarded-For", std::move(forwardedFor));
  return out;
}

}  // namespace vorn::http
