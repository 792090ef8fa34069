// Handlers of the alert-rule routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::controller {

// GET /alert/update: another instance asks this one to rebuild its rules file.
void NoticeToUpdateRule(http::Context& ctx);
void QuerySearchRules(http::Context& ctx);
void AddRuleHandler(http::Context& ctx);
void UpdateRule(http::Context& ctx);
void DeleteRuleList(http::Context& ctx);
void GetMonitorMetricsAndAlertLevel(http::Context& ctx);

}  // namespace vorn::controller
