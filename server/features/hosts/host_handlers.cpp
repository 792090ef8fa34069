/*
 * Turns HTTP requests into calls on HostService and AgentService and their results into response
 * envelopes. List handlers read the paging or query values, fetch the list and leave the answer to
 * a shared helper. Operation handlers bind the body and answer once the run has been handed over;
 * the outcome of a script arrives later, in a separate request to ScriptResult. Errors are passed
 * on as text, and the data beside them differs between handlers, so a change there is visible to
 * clients.
 */
#include "server/features/hosts/host_handlers.hpp"

#include <boost/json.hpp>

#include "server/features/common/bind.hpp"
#include "server/features/common/response.hpp"
#include "server/features/hosts/agent.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/hosts/token_redaction.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"

namespace vorn::hosts {
namespace json = boost::json;

namespace {

// The whole list ("paged" "false") or its page, with the total; failedData is the data of the
// answer when the list fails.
template <class T>
void answerList(http::Context& ctx, utils::PaginationQ q, const Result<std::vector<T>>& list,
                json::value failedData) {
  // Only a failed list uses failedData; a paging failure further down answers with null.
  if (!list) return response::Fail(ctx, std::move(failedData), list.error().text());
  // Counted before paging, so the client gets the size of the whole list along with one page.
  const auto total = static_cast<int64_t>(list->size());
  // Just the exact text "false" turns paging off; a missing or different value gives a page.
  if (ctx.Query("paged") == "false") return response::DataPagination(ctx, model::ToJSONList(*list), total, q);
  auto page = utils::DataPaging(q, *list, total);
  if (!page) return response::Fail(ctx, nullptr, page.error().text());
  response::DataPagination(ctx, model::ToJSONList(*page), total, q);
}

// The gateway's list is passed on as it came, null apart from empty.
template <class Answer>
void answerGatewayList(http::Context& ctx, const Result<Answer>& answer, const char* done) {
  // Two kinds of failure: here the call itself gave no answer, so there is no data. Below, the
  // gateway answered with a code other than "0", and its own message and results are passed on.
  if (!answer) return response::Fail(ctx, nullptr, answer.error().text());
  if (answer->Code != "0") return response::Fail(ctx, model::ToJSONList(answer->Data.Results), answer->Message);
  response::Success(ctx, model::ToJSONList(answer->Data.Results), done);
}

// The outcome of an agent operation: the failure's text, or the text of its start.
void answerOperation(http::Context& ctx, const vorn::Error& err, const char* started) {
  if (err) return response::Fail(ctx, nullptr, err.text());
  response::Success(ctx, nullptr, started);
}

}  // namespace

// ---- host lists ----

void MonitorHostLists(const HostService& hosts, http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string search = ctx.Query("search");
  utils::PaginationQ q;
  // Paging values are checked first, so a bad request is answered before any host is looked up.
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  answerList(ctx, q, hosts.MonitorHostAll(token, search), nullptr);
}

void NotInstalledMonitorHostList(const HostService& hosts, http::Context& ctx) {
  utils::PaginationQ q;
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  // A failed list answers with an empty array here, where MonitorHostLists answers with null.
  answerList(ctx, q, hosts.NotInstalledMonitorHostList(service::TokenOf(ctx), ctx.Query("search")), json::array());
}

void GetBatches(const HostService& hosts, http::Context& ctx) {
  answerGatewayList(ctx, hosts.Batches(service::TokenOf(ctx)), "已获取全部批次");
}

void GetBatchHostsBybatchId(const HostService& hosts, http::Context& ctx) {
  // The id goes to the service as it came, even when empty; no check is made here.
  answerGatewayList(ctx, hosts.BatchHosts(service::TokenOf(ctx), ctx.Query("id")), "已获取批次内所有主机");
}

// ---- agent operations ----

void MonitorAgentInstall(const AgentService& agents, http::Context& ctx) {
  auto req = controller::BindBody<model::MonitorOptRequest>(ctx);
  if (!req) return response::Fail(ctx, nullptr, req.error().text());
  // The bound request is handed over unchanged, and AgentService uses its AuthToken for the
  // gateway call. The text reports a start, not a finished installation.
  answerOperation(ctx, agents.Install(std::move(*req)), "已开始注册监控组件");
}

void MonitorAgentUpdate(const AgentService& agents, http::Context& ctx) {
  auto req = controller::BindBody<model::MonitorOptRequest>(ctx);
  if (!req) return response::Fail(ctx, nullptr, req.error().text());
  // Some upgrades may have started even when this answers with a failure, because busy hosts turn
  // the result into an error after the run.
  answerOperation(ctx, agents.Upgrade(std::move(*req)), "已开始升级监控组件");
}

// Only asks, changes nothing. If hosts 1, 2 and 3 are sent and rules target 2, the answer is a
// failure whose data lists 2.
void CanRemove(const AgentService& agents, http::Context& ctx) {
  auto req = controller::BindBody<model::MonitorOptRequest>(ctx);
  if (!req) return response::Fail(ctx, nullptr, req.error().text());
  auto kept = agents.HostsKeptByRules(req->HostIds);
  if (!kept) return response::Fail(ctx, nullptr, kept.error().text());
  if (!kept->empty()) return response::Fail(ctx, model::ToJSON(model::CanNotRemove{*kept}), "不可以卸载的主机id列表");
  response::Success(ctx, nullptr, "可以全部卸载");
}

void MonitorAgentRemove(const AgentService& agents, http::Context& ctx) {
  auto req = controller::BindBody<model::MonitorOptRequest>(ctx);
  if (!req) return response::Fail(ctx, nullptr, req.error().text());
  // Does not rely on an earlier CanRemove call: Remove checks the rules again, as they may have
  // changed in between.
  answerOperation(ctx, agents.Remove(std::move(*req)), "正在卸载监控组件");
}

void RemoveAgents(const AgentService& agents, http::Context& ctx) {
  // Logged before parsing, so a body that cannot be read still leaves a trace, with the token
  // taken out.
  logger::Info("卸载的监控agent列表: %s", WithoutToken(ctx.Body).c_str());
  auto body = model::Unmarshal<model::HostIdList>(ctx.Body);
  if (!body) {
    logger::Error("解析agents出错:%s", body.error().text().c_str());
    return response::Fail(ctx, nullptr, body.error().text());
  }
  // Once the body is read the answer is a success; hosts that could not be handled are found in
  // the tally's failed list.
  response::Success(ctx, model::ToJSON(agents.ForgetHosts(body->HostIds)), "监控组件卸载agent数据统计");
}

// ---- script results ----

void ScriptResult(const AgentService& agents, http::Context& ctx) {
  logger::Info("执行脚本结果：%s", WithoutToken(ctx.Body).c_str());
  // Gives back the fields it could read together with the error, so the log below can show which
  // result was affected.
  auto [resp, err] = model::UnmarshalPartly<model::MonitorOptResponse>(ctx.Body);
  if (err) {
    // The partly read response may already hold the token, so it is emptied before the response is
    // written to the log.
    resp.AuthToken.clear();
    logger::Error("解析出错:%s %s", err.text().c_str(), utils::MarshalJSON(model::ToJSON(resp)).c_str());
    return response::Fail(ctx, nullptr, err.text());
  }
  auto done = agents.RecordScriptResult(resp);
  // Covers a script that failed as well as a record that could not be written.
  if (!done) return response::Fail(ctx, nullptr, done.error().text());
  if (done->empty()) return;  // an unknown type: no envelope, an empty 200
  response::Success(ctx, nullptr, *done);
}

}  // namespace vorn::hosts
