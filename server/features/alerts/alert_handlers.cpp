/*
 * Turns the query or body of an alert request into calls on the alert service and writes the
 * service's answer back as the response. The handlers keep no state of their own: what a call
 * needs comes from the request context, the caller's token included. A failed read or service
 * result that is checked ends the handler at once with a Fail answer holding the error's text, so
 * one request gets one response.
 */
#include "server/features/alerts/alert_handlers.hpp"

#include "server/features/alerts/alerts.hpp"
#include "server/features/common/bind.hpp"
#include "server/features/common/response.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"

namespace vorn::alerts {

void QuerySearchAlerts(const AlertService& alerts, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  AlertListRequest req;
  // Paging is bound before anything else is read, so a query that cannot be bound never reaches
  // the service.
  if (auto err = response::BindPaging(ctx, req.Q)) {
    logger::Error("Failed to bind query: %s", err.text().c_str());
    return response::Fail(ctx, nullptr, err.text());
  }
  const std::string alertStart = ctx.Query("alertStart"), alertEnd = ctx.Query("alertEnd");
  const std::string search = ctx.Query("search"), paged = ctx.Query("paged");
  // The firing state stays outside the filter, while the handling state read below is one of the
  // filter's fields.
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
  // A range that is not given keeps its default-constructed value, and its bounds are still copied
  // into the filter below.
  model::AlertTime start, end;
  if (!alertStart.empty()) {
    // One parameter carries both bounds of a range, so a text that cannot be read fails the
    // request instead of dropping half a condition.
    auto read = model::Unmarshal<model::AlertTime>(alertStart);
    if (!read) {
      logger::Error("Failed to unmarshal alertStart: %s, value: %s", read.error().text().c_str(), alertStart.c_str());
      return response::Fail(ctx, nullptr, read.error().text());
    }
    start = *read;
  }
  if (!alertEnd.empty()) {
    auto read = model::Unmarshal<model::AlertTime>(alertEnd);
    if (!read) {
      logger::Error("Failed to unmarshal alertEnd: %s, value: %s", read.error().text().c_str(), alertEnd.c_str());
      return response::Fail(ctx, nullptr, read.error().text());
    }
    end = *read;
  }
  // Both bounds of alertStart limit the start time and both bounds of alertEnd the end time:
  // start.End goes to StartTo, not to EndFrom.
  f.StartFrom = start.Start;
  f.StartTo = start.End;
  f.EndFrom = end.Start;
  f.EndTo = end.End;
  // The two flags default in opposite ways. Without parameters Search is false and Paged is true;
  // only the exact text "false" turns paging off, so "False" still pages.
  req.Search = search == "true";
  req.Paged = paged != "false";
  logger::Debug("Processing with paged=%s, search=%s", paged.c_str(), search.c_str());

  const char* call = req.Paged ? (req.Search ? "Calling SearchAlerts with pagination" : "Calling QueryAlerts with pagination")
                               : (req.Search ? "Calling SearchAlerts with search=true" : "Calling QueryAlerts without search");
  // These texts are used as the format of the logger call below, so each must keep exactly one %s
  // for the error text.
  const char* failed = req.Paged ? (req.Search ? "SearchAlerts with pagination failed: %s"
                                               : "QueryAlerts with pagination failed: %s")
                                 : (req.Search ? "SearchAlerts failed: %s" : "QueryAlerts failed: %s");
  logger::Debug("%s", call);
  auto answer = alerts.List(token, req);
  if (!answer) {
    logger::Error(failed, answer.error().text().c_str());
    return response::Fail(ctx, nullptr, answer.error().text());
  }
  // A paging error comes inside an otherwise successful answer, so the check of the result above
  // does not catch it.
  if (answer->PagingError) {
    logger::Error("DataPaging failed: %s", answer->PagingError.text().c_str());
    return response::Fail(ctx, nullptr, answer->PagingError.text());
  }
  if (!req.Paged) {
    logger::Debug(req.Search ? "SearchAlerts returned %zu alerts" : "QueryAlerts returned %zu alerts",
                  answer->Rows.size());
  }
  // Unpaged lists are answered in the same form; the total and the paging values come from the
  // service's answer, not from the request.
  response::DataPagination(ctx, model::ToJSONList(answer->Rows), answer->Total, answer->Q);
}

void UpdateHandleState(const AlertService& alerts, http::Context& ctx) {
  auto body = controller::BindBody<model::HandleStateChange>(ctx);
  if (!body) return response::Fail(ctx, nullptr, body.error().text());
  auto user = service::GetUserInfo(ctx);
  // Without user info the change is still passed on, with an empty user name.
  alerts.UpdateHandleStates(body->Ids, body->State, user ? user->UserName : std::string());
  response::Success(ctx, nullptr, "已更新处理状态");
}

void QueryHandleStateCounts(const AlertService& alerts, http::Context& ctx) {
  auto counts = alerts.StateCounts(service::TokenOf(ctx));
  if (!counts) {
    logger::Error("StateCounts failed: %s", counts.error().text().c_str());
    return response::Fail(ctx, nullptr, counts.error().text());
  }
  response::Success(ctx, model::ToJSON(*counts), "获取到各处理状态告警数量");
}

}  // namespace vorn::alerts
