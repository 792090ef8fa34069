#include "server/features/hosts/host_handlers.hpp"

#include <boost/json.hpp>

#include "server/features/common/bind.hpp"
#include "server/features/common/response.hpp"
#include "server/features/hosts/agent.hpp"
#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/hosts.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/features/hosts/scriptoutput.hpp"
#include "server/features/rules/rule_repository.hpp"
#include "server/features/rules/rulesfile.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"
#include "server/model/answers.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/strings.hpp"

namespace vorn::controller {
namespace json = boost::json;
using service::opstate::IdList;

namespace {

// The body for a log line, with the value of every AuthToken member blanked out (the text need
// not be valid JSON).
std::string withoutToken(std::string body) {
  static const std::string key = "authtoken";
  for (size_t at = 0;;) {
    size_t found = std::string::npos;
    for (size_t i = at; i + key.size() <= body.size(); ++i) {
      if (utils::EqualFold(std::string_view(body).substr(i, key.size()), key)) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) return body;
    size_t i = found + key.size();
    if (i < body.size() && body[i] == '"') ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
      if (i < body.size() && body[i] == '"') {
        size_t end = i + 1;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        body.erase(i + 1, std::min(end, body.size()) - (i + 1));
        i += 2;
      }
    }
    at = i;
  }
}

}  // namespace

// ---- host lists ----

void MonitorHostLists(http::Context& ctx) {
  const std::string token = service::TokenOf(ctx);
  const std::string search = ctx.Query("search");
  utils::PaginationQ q;
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  auto list = service::MonitorHostAll(token, search);
  if (!list) return response::Fail(ctx, nullptr, list.error().text());
  const auto total = static_cast<int64_t>(list->size());
  if (ctx.Query("paged") == "false") return response::DataPagination(ctx, model::ToJSONList(*list), total, q);
  auto page = utils::DataPaging(q, *list, total);
  if (!page) return response::Fail(ctx, nullptr, page.error().text());
  response::DataPagination(ctx, model::ToJSONList(*page), total, q);
}

void NotInstalledMonitorHostList(http::Context& ctx) {
  utils::PaginationQ q;
  if (auto err = response::BindPaging(ctx, q)) return response::Fail(ctx, nullptr, err.text());
  auto list = service::NotInstalledMonitorHostList(service::TokenOf(ctx), ctx.Query("search"));
  if (!list) return response::Fail(ctx, json::array(), list.error().text());
  const auto total = static_cast<int64_t>(list->size());
  if (ctx.Query("paged") == "false") return response::DataPagination(ctx, model::ToJSONList(*list), total, q);
  auto page = utils::DataPaging(q, *list, total);
  if (!page) return response::Fail(ctx, nullptr, page.error().text());
  response::DataPagination(ctx, model::ToJSONList(*page), total, q);
}

void GetBatches(http::Context& ctx) {
  auto answer = service::GetBatches(service::TokenOf(ctx));
  if (!answer) return response::Fail(ctx, nullptr, answer.error().text());
  // The gateway's list is passed on as it came, null apart from empty.
  if (answer->Code != "0") return response::Fail(ctx, model::ToJSONList(answer->Data.Results), answer->Message);
  response::Success(ctx, model::ToJSONList(answer->Data.Results), "已获取全部批次");
}

void GetBatchHostsBybatchId(http::Context& ctx) {
  auto answer = service::GetBatchHostsBybatchId(service::TokenOf(ctx), ctx.Query("id"));
  if (!answer) return response::Fail(ctx, nullptr, answer.error().text());
  if (answer->Code != "0") return response::Fail(ctx, model::ToJSONList(answer->Data.Results), answer->Message);
  response::Success(ctx, model::ToJSONList(answer->Data.Results), "已获取批次内所有主机");
}

// ---- agent operations ----

void MonitorAgentInstall(http::Context& ctx) {
  model::MonitorOptRequest req;
  if (auto err = BindBody(ctx, req)) return response::Fail(ctx, nullptr, err.text());
  if (req.HostIds.empty()) return response::Fail(ctx, nullptr, "请先勾选安装监控主机");
  if (auto err = service::InstallAgents(req)) return response::Fail(ctx, nullptr, err.text());
  response::Success(ctx, nullptr, "已开始注册监控组件");
}

void MonitorAgentUpdate(http::Context& ctx) {
  model::MonitorOptRequest req;
  if (auto err = BindBody(ctx, req)) return response::Fail(ctx, nullptr, err.text());
  if (req.HostIds.empty()) return response::Fail(ctx, nullptr, "请先勾选更新监控主机");
  auto [busy, free] = service::opstate::IsExistKey(req.HostIds);
  req.HostIds = free;
  // The web server address matters only when a command line goes out.
  if (auto err = service::PrepareRun(req, service::kOptUpgrade); err && !free.empty()) {
    return response::Fail(ctx, nullptr, err.text());
  }
  logger::Info("正在升级监控agent:%s", service::RequestText(req).c_str());
  if (!free.empty()) {
    if (auto err = service::RunScripts(req.AuthToken, req)) return response::Fail(ctx, nullptr, err.text());
    if (auto err = service::opstate::Set(free, service::opstate::kUpgrading)) {
      logger::Error("记录升级状态失败: %s", err.text().c_str());
    }
  }
  if (!busy.empty()) {
    return response::Fail(ctx, nullptr, "有" + std::to_string(busy.size()) + "台机器正在进行其他操作，不能升级");
  }
  response::Success(ctx, nullptr, "已开始升级监控组件");
}

void CanRemove(http::Context& ctx) {
  model::MonitorOptRequest req;
  if (auto err = BindBody(ctx, req)) return response::Fail(ctx, nullptr, err.text());
  if (req.HostIds.empty()) return response::Fail(ctx, nullptr, "请先勾选卸载监控主机");
  std::vector<int64_t> targeted;
  for (int64_t id : req.HostIds) {
    auto exists = dao::IpIsExistRule(id);
    if (exists && *exists) targeted.push_back(id);  // a failed question counts as free of rules
  }
  if (!targeted.empty()) {
    return response::Fail(ctx, model::ToJSON(model::CanNotRemove{targeted}), "不可以卸载的主机id列表");
  }
  response::Success(ctx, nullptr, "可以全部卸载");
}

void MonitorAgentRemove(http::Context& ctx) {
  model::MonitorOptRequest req;
  if (auto err = BindBody(ctx, req)) return response::Fail(ctx, nullptr, err.text());
  if (req.HostIds.empty()) return response::Fail(ctx, nullptr, "请先勾选卸载监控主机");
  logger::Info("MonitorAgentRemove 开始执行，前端传入的 HostIds: %s", IdList(req.HostIds).c_str());

  std::vector<int64_t> removable;
  for (int64_t id : req.HostIds) {
    auto exists = dao::IpIsExistRule(id);
    const auto lid = static_cast<long long>(id);
    if (!exists) logger::Error("检查主机 id=%lld 是否存在告警规则时出错: %s", lid, exists.error().text().c_str());
    logger::Info("检查主机 id=%lld 是否存在告警规则: exist=%s, err=%s", lid, exists && *exists ? "true" : "false",
                 exists ? "<nil>" : exists.error().text().c_str());
    if (exists && !*exists) removable.push_back(id);
  }
  logger::Info("过滤掉有关联告警规则的主机后，removeHostIds: %s", IdList(removable).c_str());

  auto [busy, free] = service::opstate::IsExistKey(removable);
  logger::Info("IsExistKey 返回 - otherStatusHostIds(有其他操作): %s, noOtherStatusHostIds(无其他操作): %s",
               IdList(busy).c_str(), IdList(free).c_str());

  req.HostIds = free;
  // The web server address matters only when a command line goes out.
  if (auto err = service::PrepareRun(req, service::kOptRemove); err && !free.empty()) {
    return response::Fail(ctx, nullptr, err.text());
  }
  logger::Info("正在卸载监控agent:%s", service::RequestText(req).c_str());
  if (!free.empty()) {
    logger::Info("开始执行 RunScripts，主机数量: %zu", free.size());
    if (auto err = service::RunScripts(req.AuthToken, req)) {
      logger::Error("RunScripts 执行失败: %s", err.text().c_str());
      return response::Fail(ctx, nullptr, err.text());
    }
    logger::Info("RunScripts 执行成功");
    if (auto err = service::opstate::Set(free, service::opstate::kRemoving)) {
      logger::Error("记录卸载状态失败: %s", err.text().c_str());
    }
  } else {
    logger::Info("noOtherStatusHostIds 为空，跳过 RunScripts 执行");
  }
  if (!busy.empty()) {
    logger::Info("存在 %zu 台机器正在进行其他操作，不能卸载: %s", busy.size(), IdList(busy).c_str());
    return response::Fail(ctx, nullptr, "有" + std::to_string(busy.size()) + "台机器正在进行其他操作，不能卸载");
  }
  logger::Info("卸载监控组件准备完成，返回成功");
  response::Success(ctx, nullptr, "正在卸载监控组件");
}

void RemoveAgents(http::Context& ctx) {
  logger::Info("卸载的监控agent列表: %s", withoutToken(ctx.Body).c_str());
  model::HostIdList body;
  if (auto err = model::Unmarshal(ctx.Body, body)) {
    logger::Error("解析agents出错:%s", err.text().c_str());
    return response::Fail(ctx, nullptr, err.text());
  }
  auto [busy, free] = service::opstate::IsExistKey(body.HostIds);
  auto [notInstalled, installed] = service::IsInstalledInAllList(free);
  std::vector<int64_t> failed = busy;
  for (int64_t id : service::RemoveAgentToDeleteRule(installed)) failed.push_back(id);
  for (int64_t id : installed)
    if (dao::AgentRemove(std::to_string(id), model::MonitorOptResponse{})) failed.push_back(id);

  response::Success(ctx, model::ToJSON(model::RemoveTally{installed, failed, notInstalled}), "监控组件卸载agent数据统计");
  auto goList = [](const std::vector<int64_t>& ids) {
    std::string out = "[]int{";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "}";
  };
  logger::Info("返回的数据：map[string]interface {}{\"failed\":%s, \"ignore\":%s, \"success\":%s}",
               goList(failed).c_str(), goList(notInstalled).c_str(), goList(installed).c_str());
  // After the answer: the rules file is rebuilt, and rules left without hosts go.
  service::RequestAlertConfigRebuild([](const vorn::Error&) {});
}

// ---- script results ----

void ScriptResult(http::Context& ctx) {
  logger::Info("执行脚本结果：%s", withoutToken(ctx.Body).c_str());
  model::MonitorOptResponse resp;
  if (auto err = model::Unmarshal(ctx.Body, resp)) {
    resp.AuthToken.clear();
    logger::Error("解析出错:%s %s", err.text().c_str(), utils::MarshalJSON(model::ToJSON(resp)).c_str());
    return response::Fail(ctx, nullptr, err.text());
  }
  auto outcome = service::MonitorOptStdout(resp.Result, resp.Type);
  (void)service::opstate::Delete(resp.HostId);  // whatever the outcome; a failure is ignored
  auto subLog = [&](const char* status) {
    (void)service::UpdateMonitorOptSubLog(resp.AuthToken, model::UpdateSubLog{resp.SubLogId, resp.Result, status});
  };
  if (!outcome.Success) {
    subLog("失败");
    return response::Fail(ctx, nullptr, "监控组件操作失败");
  }
  vorn::Error err;
  const char* done = nullptr;
  if (outcome.Type == service::kOptInstall) {
    subLog("成功");
    err = dao::AgentRegister(outcome.Version, resp);
    done = "已安装监控组件";
  } else if (outcome.Type == service::kOptRemove) {
    subLog("成功");
    err = dao::AgentRemove(resp.HostId, resp);
    done = "已卸载监控组件";
  } else if (outcome.Type == service::kOptUpgrade) {
    subLog("成功");
    err = dao::AgentUpdate(resp.HostId, outcome.Version, resp);
    done = "已升级监控组件";
  } else {
    // No envelope: the caller gets an empty 200.
    logger::Error("脚本执行返回结果错误,请查看具体日志");
    return;
  }
  if (err) return response::Fail(ctx, nullptr, err.text());
  response::Success(ctx, nullptr, done);
}

}  // namespace vorn::controller
