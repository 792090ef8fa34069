// A request as the server reads it: the parser with the server's limits, the checks of the
// header, then the request record handlers see.
#include <boost/beast/http.hpp>

#include "server/http/context.hpp"
#include "server/http/server.hpp"
#include "server/http/wire_internal.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vorn::http::ServerLimits limits;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(limits.MaxBodyBytes);
  parser.eager(true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  while (!in.empty() && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (ec) {
    (void)vorn::http::wire::StatusForReadError(ec);
    return 0;
  }
  if (!parser.is_header_done()) return 0;
  if (vorn::http::wire::HeadRefusal(parser) != 0) return 0;
  auto ctx = vorn::http::wire::RequestContext(parser.get(), "");
  (void)ctx->QueryParams();
  (void)ctx->ClientIP();
  (void)ctx->Query("page");
  return 0;
}
