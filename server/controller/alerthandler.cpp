/*
 * Turns HTTP requests about alert rules and alerts into calls on the service and dao layers, and
 * answers each through the response helpers. A handler reads the token, query values or body first
 * and returns at the first failure. Rule changes, deletions and rebuilds are deferred: the handler
 * takes a finish function from ctx.Defer(), passes it on inside a callback, and the answer is
 * written when that callback runs. Editing and deleting first compare the rule's department with
 * the caller's. Listing alerts and updating their handling state run to the end within the
 * handler.
 */
#include "server/controller/alerthandler.hpp"

#include <boost/json.hpp>

#include "server/controller/bind.hpp"
#include "server/dao/dao.hpp"
#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/service/alerts.hpp"
#include "server/service/gateway.hpp"
#include "server/service/hosts.hpp"
#include "server/service/rules.hpp"
#include "server/service/rulesfile.hpp"
#include "server/utils/response.hpp"

namespace vorn::controller {
namespace json = boost::json;

namespace {

// The answer to a rule added or changed: partial success when abnormal hosts were left out.
void answerRuleChange(http::Context& ctx, const std::vector<model::RuleTarget>& abnormal, const char* done) {
  // The data is null in both cases, so a client can tell a partial result from a full one only by
  // the message. Three abnormal hosts put a 3 in the text, and done is then not used.
  if (!abnormal.empty()) {
    return response::Success(ctx, nullptr,
                             "部分主机告警规则配置成功，有" + std::to_string(abnormal.size()) +
                                 "台机器状态异常且未注册过监控组件，无法配置告警规则");
  }
  response::Success(ctx, nullptr, done);
}

// The checks of a rule body common to adding and changing; false when answered.
bool targetsChosen(http::Context& ctx, const model::Rule& rule) {
  // This case has to come first: the general test below would catch it too, but would not tell the
  // user that the chosen batches hold no usable host.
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
  // The callback captures finish and not ctx, because it may run after this handler has returned.
  // The context to write to is the one finish hands in.
  auto finish = ctx.Defer();
  service::RequestAlertConfigRebuild([finish](const vorn::Error& err) {
    // Copies err, so that the inner function does not depend on a reference that is valid only
    // during the outer callback.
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
  std::vector<model::Rule> rules;
  int64_t total = 0;
  if (auto err = service::SearchRules(token, ctx.Query("search"), q, rules, total)) {
    return response::Fail(ctx, nullptr, err.text());
  }
  response::DataPagination(ctx, model::ToJSONList(rules), total, q);
}

// The answer of a rule change comes once the change has had its turn at the rules file: the
// request holds no worker meanwhile.
void answerRuleChangeLater(http::Context& ctx, const char* done, std::function<void(service::RuleChangeDone)> run) {
  // done is kept as a bare pointer and read after the caller may have returned, so it must point
  // to text that lives that long. Both callers pass string literals.
  auto finish = ctx.Defer();
  run([finish, done](Result<std::vector<model::RuleTarget>> result) {
    finish([result = std::move(result), done](http::Context& c) {
      if (!result) return response::Fail(c, nullptr, result.error().text());
      answerRuleChange(c, *result, done);
    });
  });
}

void AddRuleHandler(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string webIp = ctx.RequestHeaders.Get("currentIp");
  auto user = service::GetUserInfo(ctx);
  if (!user) return response::Fail(ctx, nullptr, user.error().text());
  model::Rule rule;
  // A true value means failure here, since ReadBody returns an error. The answer is a fixed text,
  // while UpdateRule passes on the error's own text.
  if (ReadBody(ctx, rule)) return response::Fail(ctx, nullptr, "parameter error");
  if (!targetsChosen(ctx, rule)) return;
  // The request is answered only through done, so the service has to call it on failure as well as
  // on success.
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
  // The lookup gets nothing but the rule's ID, so a department given in the body has no influence
  // on the check that follows.
  auto dept = dao::GetRuleOfDepartment(std::to_string(rule.ID));
  if (!dept) return response::Fail(ctx, nullptr, dept.error().text());
  if (*dept != user->DepartmentId) return response::Fail(ctx, nullptr, "跨部门不能操作，无法编辑");
  // Comes after the department check, so a rule of another department is refused whatever targets
  // the body holds.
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
  // The same id text, not parsed here, goes to this lookup and to the deletion below, so both work
  // on the same value.
  auto dept = dao::GetRuleOfDepartment(id);
  if (!dept) return response::Fail(ctx, nullptr, dept.error().text());
  if (*dept != user->DepartmentId) return response::Fail(ctx, nullptr, "跨部门不能操作，无法删除");
  // Deferred only now, because the early returns above answer directly on ctx.
  auto finish = ctx.Defer();
  service::DeleteRuleList(id, token, [finish](const vorn::Error& err) {
    finish([err](http::Context& c) {
      if (err) return response::Fail(c, nullptr, err.text());
      response::Success(c, nullptr, "删除成功");
    });
  });
}

void GetMonitorMetricsAndAlertLevel(http::Context& ctx) {
  json::object data;
  data["metrics"] = json::array{"cpu使用率", "内存使用率", "网络流入", "网络流出", "磁盘容量", "服务器宕机", "TCP连接数"};
  json::array ruleLevel;
  for (const auto& l : service::GetRuleLevel()) ruleLevel.push_back(json::string(l));
  data["ruleLevel"] = std::move(ruleLevel);
  json::array alertLevel;
  // A failed lookup does not fail the request: alertLevel stays an empty array and the other lists
  // are still returned.
  if (auto levels = dao::GetAlertLevel()) {
    for (const auto& l : *levels) alertLevel.push_back(json::string(l));
  }
  data["alertLevel"] = std::move(alertLevel);
  data["alertState"] = json::array{"活跃", "待处理", "已处理"};
  response::Success(ctx, data, "获取到监控指标和告警级别");
}

// ---- alerts ----

void QuerySearchAlerts(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  service::AlertListRequest req;
  if (auto err = response::BindPaging(ctx, req.Q)) {
    logger::Error("Failed to bind query: %s", err.text().c_str());
    return response::Fail(ctx, nullptr, err.text());
  }
  const std::string alertStart = ctx.Query("alertStart"), alertEnd = ctx.Query("alertEnd");
  const std::string search = ctx.Query("search"), paged = ctx.Query("paged");
  req.AlertState = ctx.Query("state");
  auto& f = req.Filter;
  f.AlertName = ctx.Query("alertName");
  f.IP = ctx.Query("ip");
  f.Level = ctx.Query("level");
  f.HandleState = ctx.Query("handleState");
  logger::Debug("QuerySearchAlerts params: alertName=%s, ip=%s, level=%s, handleState=%s, alertState=%s, search=%s, "
                "paged=%s",
                f.AlertName.c_str(), f.IP.c_str(), f.Level.c_str(), f.HandleState.c_str(), req.AlertState.c_str(),
                search.c_str(), paged.c_str());
  // A parameter that is left out keeps its default-constructed value here, and those defaults then
  // go into the filter.
  model::AlertTime start, end;
  if (!alertStart.empty()) {
    if (auto err = model::Unmarshal(alertStart, start)) {
      logger::Error("Failed to unmarshal alertStart: %s, value: %s", err.text().c_str(), alertStart.c_str());
      return response::Fail(ctx, nullptr, err.text());
    }
  }
  if (!alertEnd.empty()) {
    if (auto err = model::Unmarshal(alertEnd, end)) {
      logger::Error("Failed to unmarshal alertEnd: %s, value: %s", err.text().c_str(), alertEnd.c_str());
      return response::Fail(ctx, nullptr, err.text());
    }
  }
  // Each parameter is a range of its own: alertStart limits when an alert began, alertEnd when it
  // ended. So start.End is the latest beginning, not the end of an alert.
  f.StartFrom = start.Start;
  f.StartTo = start.End;
  f.EndFrom = end.Start;
  f.EndTo = end.End;
  // The two flags lean opposite ways: search is on only for exactly "true", paged is off only for
  // exactly "false". With search=1 and paged=0 the request is therefore paged and not a search.
  req.Search = search == "true";
  req.Paged = paged != "false";
  logger::Debug("Processing with paged=%s, search=%s", paged.c_str(), search.c_str());

  // These texts serve the log only; ListAlerts learns the mode from the flags in req.
  const char* call = req.Paged ? (req.Search ? "Calling SearchAlerts with pagination" : "Calling QueryAlerts with pagination")
                               : (req.Search ? "Calling SearchAlerts with search=true" : "Calling QueryAlerts without search");
  const char* failed = req.Paged ? (req.Search ? "SearchAlerts with pagination failed: %s"
                                               : "QueryAlerts with pagination failed: %s")
                                 : (req.Search ? "SearchAlerts failed: %s" : "QueryAlerts failed: %s");
  logger::Debug("%s", call);
  // The caller's hosts first, then the count and the page in the database.
  auto ips = service::VisibleMonitoredAddresses(token);
  // A failed address lookup becomes an answer holding the same error, so one branch handles both
  // failures and ListAlerts never runs without an address list.
  Result<service::AlertListAnswer> answer = ips ? service::ListAlerts(*ips, req) : Result<service::AlertListAnswer>(ips.error());
  if (!answer) {
    logger::Error(failed, answer.error().text().c_str());
    return response::Fail(ctx, nullptr, answer.error().text());
  }
  // An answer can be present and still carry a paging error, so this is tested before its rows and
  // total are used.
  if (answer->PagingError) {
    logger::Error("DataPaging failed: %s", answer->PagingError.text().c_str());
    return response::Fail(ctx, nullptr, answer->PagingError.text());
  }
  if (!req.Paged) {
    logger::Debug(req.Search ? "SearchAlerts returned %zu alerts" : "QueryAlerts returned %zu alerts",
                  answer->Rows.size());
  }
  response::DataPagination(ctx, model::ToJSONList(answer->Rows), answer->Total, answer->Q);
}

void UpdateHandleState(http::Context& ctx) {
  model::HandleStateChange body;
  if (auto err = BindBody(ctx, body)) return response::Fail(ctx, nullptr, err.text());
  // Ids are updated one by one, and a failure is logged without stopping the loop. With ids 4, 5
  // and 6, a failure on 5 still lets 6 be tried, and the success answer follows.
  for (int64_t id : body.Ids) {
    if (auto err = service::UpdateHandleState(id, body.State)) {
      logger::Error("id=%lld 更新处理状态失败：%s", static_cast<long long>(id), err.text().c_str());
    }
  }
  response::Success(ctx, nullptr, "已更新处理状态");
}

}  // namespace vorn::controller
