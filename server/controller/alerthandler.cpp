#include "server/controller/alerthandler.hpp"

#include <boost/json.hpp>

#include "server/service/rulesfile.hpp"
#include "server/utils/response.hpp"

namespace vorn::controller {

// A rebuild waits on the rules-file lock and the restart: the request holds no worker while it
// waits, and requests that come during a rebuild share the next one.
void NoticeToUpdateRule(http::Context& ctx) {
  auto finish = ctx.Defer();
  service::RequestAlertConfigRebuild([finish](const vorn::Error& err) {
    finish([err](http::Context& c) {
      if (err) {
        response::Fail(c, nullptr, err.text());
        return;
      }
      response::Success(c, nullptr, "成功更新告警配置");
    });
  });
}

}  // namespace vorn::controller
