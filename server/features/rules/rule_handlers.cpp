#include "server/features/rules/rule_handlers.hpp"

#include "server/features/common/bind.hpp"
#include "server/features/common/response.hpp"
#include "server/features/rules/rules.hpp"
#include "server/gateway/gateway.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"

namespace vorn::rules {

namespace {

// The answer to a rule added or changed: partial success when abnormal hosts were left out.
void answerRuleChange(http::Context& ctx, const std::vector<model::RuleTarget>& abnormal, const char* done) {
  if (!abnormal.empty()) {
    return response::Success(ctx, nullptr,
                             "部分主机告警规则配置成功，有" + std::to_string(abnormal.size()) +
                                 "台机器状态异常且未注册过监控组件，无法配置告警规则");
  }
  response::Success(ctx, nullptr, done);
}

// The answer of a rule change comes once the change has had its turn at the rules file: the
// request holds no worker meanwhile.
void answerRuleChangeLater(http::Context& ctx, const char* done, std::function<void(RuleChangeDone)> run) {
  auto finish = ctx.Defer();
  run([finish, done](Result<std::vector<model::RuleTarget>> result) {
    finish([result = std::move(result), done](http::Context& c) {
      if (!result) return response::Fail(c, nullptr, result.error().text());
      answerRuleChange(c, *result, done);
    });
  });
}

// Success with its text, or the failure's text, once the work is done.
void answerLater(http::Context& ctx, const char* done, std::function<void(std::function<void(const vorn::Error&)>)> run) {
  auto finish = ctx.Defer();
  run([finish, done](const vorn::Error& err) {
    finish([err, done](http::Context& c) {
      if (err) return response::Fail(c, nullptr, err.text());
      response::Success(c, nullptr, done);
    });
  });
}

}  // namespace

// A rebuild waits for its turn at the rules file and for the restart: the request holds no
// worker while it waits, and requests that come during a rebuild share the next one.
void NoticeToUpdateRule(RuleService& rules, http::Context& ctx) {
  answerLater(ctx, "成功更新告警配置", [&rules](auto done) { rules.RebuildRulesFile(std::move(done)); });
}

void QuerySearchRules(RuleService& rules, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  utils::PaginationQ q;
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  auto page = rules.SearchRules(token, ctx.Query("search"), q);
  if (!page) return response::Fail(ctx, nullptr, page.error().text());
  response::DataPagination(ctx, model::ToJSONList(page->Rows), page->Total, q);
}

void AddRuleHandler(RuleService& rules, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string webIp = ctx.RequestHeaders.Get("currentIp");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  auto rule = controller::ReadBody<model::Rule>(ctx);
  if (!rule) return response::Fail(ctx, nullptr, "parameter error");
  answerRuleChangeLater(ctx, "添加告警配置成功", [&rules, token, webIp, rule = *rule, user = *user](RuleChangeDone done) {
    rules.AddRule(token, webIp, rule, user, std::move(done));
  });
}

void UpdateRule(RuleService& rules, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string webIp = ctx.RequestHeaders.Get("currentIp");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  auto rule = controller::ReadBody<model::Rule>(ctx);
  if (!rule) return response::Fail(ctx, nullptr, rule.error().text());
  answerRuleChangeLater(ctx, "已更新告警配置", [&rules, token, webIp, rule = *rule, user = *user](RuleChangeDone done) {
    rules.UpdateRule(token, webIp, rule, user, std::move(done));
  });
}

void DeleteRuleList(RuleService& rules, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string id = ctx.Query("id");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  answerLater(ctx, "删除成功", [&rules, id, token, user = *user](auto done) {
    rules.DeleteRule(id, token, user, std::move(done));
  });
}

void GetMonitorMetricsAndAlertLevel(RuleService& rules, http::Context& ctx) {
  response::Success(ctx, model::ToJSON(rules.MetricsAndLevels()), "获取到监控指标和告警级别");
}

}  // namespace vorn::rules
