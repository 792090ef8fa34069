// Every JSON body and query binding the routes take: the first byte picks the record.
#include "server/features/common/response.hpp"
#include "server/gateway/gateway.hpp"
#include "server/http/client.hpp"
#include "server/utils/url.hpp"
#include "server/http/context.hpp"
#include "server/model/json.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to pick by, and size - 1 below would wrap round to a
  // huge length.
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder picks the target, so many first bytes lead to the same one: '9' is 57, and 57 %
  // 10 = 7 gives the paging case. The default is reached by remainder 9 alone.
  switch (pick % 10) {
    case 0: { (void)model::Unmarshal<model::Rule>(text); break; }
    case 1: { (void)model::Unmarshal<model::MonitorOptRequest>(text); break; }
    case 2: { (void)model::Unmarshal<model::MonitorOptResponse>(text); break; }
    case 3: { (void)model::Unmarshal<model::HostIdList>(text); break; }
    case 4: { (void)model::Unmarshal<model::HandleStateChange>(text); break; }
    case 5: { (void)model::Unmarshal<model::AlertTime>(text); break; }
    case 6: {
      http::Context ctx;
      // The text stands in as the value of a "user" header, so it reaches GetUserInfo by way of a
      // request context.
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
