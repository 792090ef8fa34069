/*
 * Carries agent operations from a request to the gateway and takes the results back. Install,
 * Upgrade and Remove choose the hosts, let PrepareRun fill in the command and hand the run to the
 * gateway, which executes it on the hosts. Upgrade and Remove also mark their hosts as busy in the
 * shared operation states, so that a second upgrade or removal leaves them out. RecordScriptResult
 * later clears that mark and brings the host records in line with what the script reported.
 * ForgetHosts sends no script: it deletes rule targets and records directly.
 */
#include "server/features/hosts/agent.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/features/hosts/agentcmd.hpp"
#include "server/features/hosts/host_repository.hpp"
#include "server/features/hosts/opstate.hpp"
#include "server/features/hosts/scriptoutput.hpp"
#include "server/gateway/gateway.hpp"
#include "server/logger/logger.hpp"

namespace vorn::hosts {
using hosts::opstate::IdList;

std::string NewTaskId() {
  // One generator per thread: a Boost generator must not be used by several threads at once
  // without a lock, and seeding one for each id would be wasteful.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Type, task id and time limit are set even when the address is refused, so Upgrade and Remove can
// go on and log the request when no host is left to run on. A type other than install or upgrade
// gets the removal command.
vorn::Error PrepareRun(model::MonitorOptRequest& req, const std::string& type) {
  req.Type = type;
  req.TaskId = NewTaskId();
  req.Timeout = kScriptTimeout;
  // Cleared before the address check, so that a command which came in with the request cannot
  // survive a refusal.
  req.Command.clear();
  if (!IsPlainWebAddress(req.WebIP)) return vorn::Error(kBadWebAddress);
  if (type == kOptInstall) {
    req.Command = InstallCommand(req.WebIP);
  } else if (type == kOptUpgrade) {
    req.Command = UpgradeCommand(req.WebIP);
  } else {
    req.Command = RemovalCommand(req.WebIP);
  }
  return {};
}

// Unlike Upgrade and Remove, an install neither asks for nor records an operation state, so a host
// with another operation under way is not held back here.
vorn::Error AgentService::Install(model::MonitorOptRequest req) const {
  if (req.HostIds.empty()) return vorn::Error("请先勾选安装监控主机");
  if (auto err = PrepareRun(req, kOptInstall)) return err;
  return gateway_.RunScripts(req.AuthToken, req);
}

vorn::Error AgentService::InstallOnRuleHosts(const std::string& token, const std::string& webIp,
                                             const std::vector<model::RuleTarget>& targets) const {
  if (targets.empty()) return {};
  model::MonitorOptRequest req;
  req.AuthToken = token;
  req.WebIP = webIp;
  // Ids are taken over as they come; a host targeted twice is listed twice.
  for (const auto& t : targets) req.HostIds.push_back(t.HostId);
  if (auto err = PrepareRun(req, kOptInstall)) return err;
  logger::Info("批次中未注册的监控主机去注册：%s", RequestText(req).c_str());
  return gateway_.RunScripts(token, req);
}

// A mixed selection is run in part. With hosts 1, 2 and 3 selected and 2 busy, the upgrade starts
// on 1 and 3, and the caller still gets an error that counts one machine.
vorn::Error AgentService::Upgrade(model::MonitorOptRequest req) const {
  if (req.HostIds.empty()) return vorn::Error("请先勾选更新监控主机");
  auto [busy, free] = states_.IsExistKey(req.HostIds);
  req.HostIds = free;
  // The web server address matters only when a command line goes out.
  if (auto err = PrepareRun(req, kOptUpgrade); err && !free.empty()) return err;
  logger::Info("正在升级监控agent:%s", RequestText(req).c_str());
  if (!free.empty()) {
    // The state is recorded only after the gateway took the run, so a refused run leaves the hosts
    // free for another try. If recording fails, the scripts are already handed over, so it is
    // logged and not returned.
    if (auto err = gateway_.RunScripts(req.AuthToken, req)) return err;
    if (auto err = states_.Set(free, hosts::opstate::kUpgrading)) logger::Error("记录升级状态失败: %s", err.text().c_str());
  }
  if (!busy.empty()) return vorn::Error("有" + std::to_string(busy.size()) + "台机器正在进行其他操作，不能升级");
  return {};
}

// Only a definite yes puts a host in the list. Remove asks the same question again and is
// stricter: it also leaves out a host whose lookup failed.
Result<std::vector<int64_t>> AgentService::HostsKeptByRules(const std::vector<int64_t>& hostIds) const {
  if (hostIds.empty()) return vorn::Error("请先勾选卸载监控主机");
  std::vector<int64_t> targeted;
  for (int64_t id : hostIds) {
    auto exists = rules_.HostHasRules(id);
    if (exists && *exists) targeted.push_back(id);  // a failed question counts as free of rules
  }
  return targeted;
}

// Narrows the selection twice, first to hosts without rules, then to those without an operation
// under way. Hosts dropped for their rules show up only in the log; the returned error counts the
// busy ones alone.
vorn::Error AgentService::Remove(model::MonitorOptRequest req) const {
  if (req.HostIds.empty()) return vorn::Error("请先勾选卸载监控主机");
  logger::Info("MonitorAgentRemove 开始执行，前端传入的 HostIds: %s", IdList(req.HostIds).c_str());

  std::vector<int64_t> removable;
  for (int64_t id : req.HostIds) {
    auto exists = rules_.HostHasRules(id);
    const auto lid = static_cast<long long>(id);
    if (!exists) logger::Error("检查主机 id=%lld 是否存在告警规则时出错: %s", lid, exists.error().text().c_str());
    logger::Info("检查主机 id=%lld 是否存在告警规则: exist=%s, err=%s", lid, exists && *exists ? "true" : "false",
                 exists ? "<nil>" : exists.error().text().c_str());
    // Needs a definite no: a failed lookup keeps the agent on the host, since rules may still
    // depend on it.
    if (exists && !*exists) removable.push_back(id);
  }
  logger::Info("过滤掉有关联告警规则的主机后，removeHostIds: %s", IdList(removable).c_str());

  auto [busy, free] = states_.IsExistKey(removable);
  logger::Info("IsExistKey 返回 - otherStatusHostIds(有其他操作): %s, noOtherStatusHostIds(无其他操作): %s",
               IdList(busy).c_str(), IdList(free).c_str());

  // From here on the request names only the free hosts, so the log line and the gateway see the
  // same list.
  req.HostIds = free;
  // The web server address matters only when a command line goes out.
  if (auto err = PrepareRun(req, kOptRemove); err && !free.empty()) return err;
  logger::Info("正在卸载监控agent:%s", RequestText(req).c_str());
  if (!free.empty()) {
    logger::Info("开始执行 RunScripts，主机数量: %zu", free.size());
    if (auto err = gateway_.RunScripts(req.AuthToken, req)) {
      logger::Error("RunScripts 执行失败: %s", err.text().c_str());
      return err;
    }
    logger::Info("RunScripts 执行成功");
    if (auto err = states_.Set(free, hosts::opstate::kRemoving)) logger::Error("记录卸载状态失败: %s", err.text().c_str());
  } else {
    logger::Info("noOtherStatusHostIds 为空，跳过 RunScripts 执行");
  }
  if (!busy.empty()) {
    logger::Info("存在 %zu 台机器正在进行其他操作，不能卸载: %s", busy.size(), IdList(busy).c_str());
    return vorn::Error("有" + std::to_string(busy.size()) + "台机器正在进行其他操作，不能卸载");
  }
  logger::Info("卸载监控组件准备完成，返回成功");
  return {};
}

// Sorts the ids into three lists. If 1 is busy, 2 has no record and 3 has one, then 1 is failed, 2
// is ignored and 3 is installed; only 3 has its rule targets and record deleted.
model::RemoveTally AgentService::ForgetHosts(const std::vector<int64_t>& hostIds) const {
  auto [busy, free] = states_.IsExistKey(hostIds);
  // Hosts without a record are ignored; a host whose lookup fails is in no list.
  std::vector<int64_t> notInstalled, installed;
  for (int64_t id : free) {
    auto found = repo_.IsExistHostId(id);
    if (!found) continue;
    (*found ? installed : notInstalled).push_back(id);
  }
  std::vector<int64_t> failed = busy;
  for (int64_t id : installed)
    if (rules_.ForgetHostTargets(id)) failed.push_back(id);
  // The empty response only stands in for the address in the log lines of AgentRemove; the host to
  // delete comes from the id.
  for (int64_t id : installed)
    if (repo_.AgentRemove(std::to_string(id), model::MonitorOptResponse{})) failed.push_back(id);

  logger::Info("返回的数据：map[string]interface {}{\"failed\":%s, \"ignore\":%s, \"success\":%s}",
               IdSliceText(failed).c_str(), IdSliceText(notInstalled).c_str(), IdSliceText(installed).c_str());
  // The rules file is rebuilt, and rules left without hosts go.
  rules_.RebuildAfterRemoval();
  return model::RemoveTally{installed, failed, notInstalled};
}

// The state is cleared before the outcome is looked at, so a failed script also frees its host for
// the next operation.
Result<std::string> AgentService::RecordScriptResult(const model::MonitorOptResponse& resp) const {
  auto outcome = MonitorOptStdout(resp.Result, resp.Type);
  (void)states_.Delete(resp.HostId);  // whatever the outcome; a failure is ignored
  // The gateway's sub-log is told on a best-effort basis: an error there does not stop the record
  // from being written.
  auto subLog = [&](const char* status) {
    (void)gateway_.UpdateMonitorOptSubLog(resp.AuthToken, model::UpdateSubLog{resp.SubLogId, resp.Result, status});
  };
  if (!outcome.Success) {
    subLog("失败");
    return vorn::Error("监控组件操作失败");
  }
  // In each branch the sub-log gets its success before the database is touched, because it reports
  // the script's outcome. A database error still reaches the caller through err.
  vorn::Error err;
  std::string done;
  if (outcome.Type == kOptInstall) {
    subLog("成功");
    err = repo_.AgentRegister(outcome.Version, resp);
    done = "已安装监控组件";
  } else if (outcome.Type == kOptRemove) {
    subLog("成功");
    err = repo_.AgentRemove(resp.HostId, resp);
    done = "已卸载监控组件";
  } else if (outcome.Type == kOptUpgrade) {
    subLog("成功");
    err = repo_.AgentUpdate(resp.HostId, outcome.Version, resp);
    done = "已升级监控组件";
  } else {
    // No sub-log entry and no record change for an unknown type; the empty text makes the
    // ScriptResult handler send no envelope.
    logger::Error("脚本执行返回结果错误,请查看具体日志");
    return std::string();
  }
  if (err) return err;
  return done;
}

}  // namespace vorn::hosts
