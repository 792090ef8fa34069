// Handlers of the alert-rule routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::service {
class RuleService;
}

namespace vorn::controller {

// GET /alert/update: another instance asks this one to rebuild its rules file.
void NoticeToUpdateRule(service::RuleService& rules, http::Context& ctx);
void QuerySearchRules(service::RuleService& rules, http::Context& ctx);
void AddRuleHandler(service::RuleService& rules, http::Context& ctx);
void UpdateRule(service::RuleService& rules, http::Context& ctx);
void DeleteRuleList(service::RuleService& rules, http::Context& ctx);
void GetMonitorMetricsAndAlertLevel(service::RuleService& rules, http::Context& ctx);

}  // namespace vorn::controller
