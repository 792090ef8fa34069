#include "server/controller/alerthandler.hpp"

#include <boost/json.hpp>

#include "server/service/rulesfile.hpp"
#include "server/utils/response.hpp"

namespace vorn::controller {

void NoticeToUpdateRule(http::Context& ctx) {
  if (auto err = service::UpdateAlertConfig()) {
    response::Fail(ctx, nullptr, err.text());
    return;
  }
  response::Success(ctx, nullptr, "成功更新告警配置");
}

}  // namespace vorn::controller
