#include "server/features/rules/rule_handlers.hpp"

#include "server/features/common/bind.hpp"
#include "server/features/common/response.hpp"
#include "server/features/dashboard/dashboard_repository.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rules.hpp"
#include "server/features/rules/rulesfile.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {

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

// The checks of a rule body common to adding and changing; false when answered.
bool targetsChosen(http::Context& ctx, const model::Rule& rule) {
  if (!rule.Batches.empty() && rule.AlertTargets.empty()) {
    response::Fail(ctx, nullptr, "批次中无(连接)主机，请重新选择");
    return false;
  }
  if (rule.AlertTargets.empty()) {
    response::Fail(ctx, nullptr, "请选择监控机器");
    return false;
  }
  return true;
}

}  // namespace

// ---- rules ----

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

void QuerySearchRules(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  utils::PaginationQ q;
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  auto page = service::SearchRules(token, ctx.Query("search"), q);
  if (!page) return response::Fail(ctx, nullptr, page.error().text());
  response::DataPagination(ctx, model::ToJSONList(page->Rows), page->Total, q);
}

namespace {

// The answer of a rule change comes once the change has had its turn at the rules file: the
// request holds no worker meanwhile.
void answerRuleChangeLater(http::Context& ctx, const char* done, std::function<void(service::RuleChangeDone)> run) {
  auto finish = ctx.Defer();
  run([finish, done](Result<std::vector<model::RuleTarget>> result) {
    finish([result = std::move(result), done](http::Context& c) {
      if (!result) return response::Fail(c, nullptr, result.error().text());
      answerRuleChange(c, *result, done);
    });
  });
}

}  // namespace

void AddRuleHandler(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string webIp = ctx.RequestHeaders.Get("currentIp");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  model::Rule rule;
  if (ReadBody(ctx, rule)) return response::Fail(ctx, nullptr, "parameter error");
  if (!targetsChosen(ctx, rule)) return;
  answerRuleChangeLater(ctx, "添加告警配置成功", [token, webIp, rule, user = *user](service::RuleChangeDone done) {
    service::AddRule(token, webIp, rule, user, std::move(done));
  });
}

void UpdateRule(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string webIp = ctx.RequestHeaders.Get("currentIp");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  model::Rule rule;
  if (auto err = ReadBody(ctx, rule)) return response::Fail(ctx, nullptr, err.text());
  auto dept = dao::GetRuleOfDepartment(std::to_string(rule.ID));
  if (!dept) return response::Fail(ctx, nullptr, dept.error().text());
  if (*dept != user->DepartmentId) return response::Fail(ctx, nullptr, "跨部门不能操作，无法编辑");
  if (!targetsChosen(ctx, rule)) return;
  answerRuleChangeLater(ctx, "已更新告警配置", [token, webIp, rule, user = *user](service::RuleChangeDone done) {
    service::UpdateRule(token, webIp, rule, user, std::move(done));
  });
}

void DeleteRuleList(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string id = ctx.Query("id");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  auto dept = dao::GetRuleOfDepartment(id);
  if (!dept) return response::Fail(ctx, nullptr, dept.error().text());
  if (*dept != user->DepartmentId) return response::Fail(ctx, nullptr, "跨部门不能操作，无法删除");
  auto finish = ctx.Defer();
  service::DeleteRuleList(id, token, [finish](const vorn::Error& err) {
    finish([err](http::Context& c) {
      if (err) return response::Fail(c, nullptr, err.text());
      response::Success(c, nullptr, "删除成功");
    });
  });
}

void GetMonitorMetricsAndAlertLevel(http::Context& ctx) {
  model::MetricsAndLevels data;
  data.Metrics = {"cpu使用率", "内存使用率", "网络流入", "网络流出", "磁盘容量", "服务器宕机", "TCP连接数"};
  data.RuleLevel = service::GetRuleLevel();
  if (auto levels = dao::GetAlertLevel()) data.AlertLevel = std::move(*levels);
  data.AlertState = {"活跃", "待处理", "已处理"};
  response::Success(ctx, model::ToJSON(data), "获取到监控指标和告警级别");
}

}  // namespace vorn::controller
