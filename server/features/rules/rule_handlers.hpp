// Handlers of the alert-rule routes.
#pragma once

#include "server/http/context.hpp"

namespace vorn::rules {
class RuleService;
}

namespace vorn::rules {

// GET /alert/update: another instance asks this one to rebuild its rules file.
void NoticeToUpdateRule(RuleService& rules, http::Context& ctx);
void QuerySearchRules(RuleService& rules, http::Context& ctx);
void AddRuleHandler(RuleService& rules, http::Context& ctx);
void UpdateRule(RuleService& rules, http::Context& ctx);
void DeleteRuleList(RuleService& rules, http::Context& ctx);
void GetMonitorMetricsAndAlertLevel(RuleService& rules, http::Context& ctx);

}  // namespace vorn::rules
