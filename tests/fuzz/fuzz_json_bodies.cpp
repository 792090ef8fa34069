// Every JSON body and query binding the routes take: the first byte picks the record.
#include "server/features/common/response.hpp"
#include "server/gateway/gateway.hpp"
#include "server/http/client.hpp"
#include "server/utils/url.hpp"
#include "server/http/context.hpp"
#include "server/model/json.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 10) {
    case 0: { model::Rule r; (void)model::Unmarshal(text, r); break; }
    case 1: { model::MonitorOptRequest r; (void)model::Unmarshal(text, r); break; }
    case 2: { model::MonitorOptResponse r; (void)model::Unmarshal(text, r); break; }
    case 3: { model::HostIdList r; (void)model::Unmarshal(text, r); break; }
    case 4: { model::HandleStateChange r; (void)model::Unmarshal(text, r); break; }
    case 5: { model::AlertTime r; (void)model::Unmarshal(text, r); break; }
    case 6: {
      http::Context ctx;
      ctx.RequestHeaders.Add("user", std::string(text));
      (void)service::GetUserInfo(ctx);
      break;
    }
    case 7: {
      http::Context ctx;
      ctx.RawQuery = std::string(text);
      utils::PaginationQ q;
      (void)response::BindPaging(ctx, q);
      (void)ctx.QueryParams();
      break;
    }
    case 8: (void)utils::url::QueryUnescapeStrict(text); break;
    default: (void)utils::url::FormEncode({{"search", service::SearchExpression(text)}}); break;
  }
  return 0;
}
