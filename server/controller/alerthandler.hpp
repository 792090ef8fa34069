// Handlers of the alert-rule routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

// GET /alert/update: another instance asks this one to rebuild its rules file.
void NoticeToUpdateRule(http::Context& ctx);

}  // namespace vorn::controller
