/*
 * Keeps the operation running on a host as a Redis entry that expires by itself. Set, Delete and
 * IsExistKey first take one shared lock and release it with the token they took it with, while
 * StatesForListing reads without it. A lock held elsewhere is not reported as an error. Delete
 * builds its key from the id text instead of calling MonitorKey, so a change of the key prefix has
 * to be made in both.
 */
#include "server/features/hosts/opstate.hpp"

#include <boost/json/value.hpp>

#include "server/logger/logger.hpp"
#include "server/model/json.hpp"
#include "server/utils/jsonutil.hpp"
#include "server/utils/timeutil.hpp"

namespace vorn::hosts::opstate {
namespace {

// Lets the lock log line tell two cases apart: ok=false with "<nil>" means the lock is held
// elsewhere, with a text that the call failed.
std::string errText(const vorn::Error& err) { return err ? err.text() : "<nil>"; }

}  // namespace

std::string MonitorKey(int64_t hostId) { return "monitor:id-" + std::to_string(hostId); }

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
  return out + "]";
}

vorn::Error OpStates::Set(const std::vector<int64_t>& hostIds, const std::string& status) const {
  const std::string token = redis_.LockValue();
  auto locked = redis_.GetLock(LockKey, token, LockExpiration);
  if (!locked) return locked.error();
  // Returns without a release, since the lock belongs to another holder.
  if (!*locked) return {};
  for (int64_t id : hostIds) {
    model::MonitorAgentInfo info{utils::RFC3339NanoLocal(clock_.Now()), status};
    // A failed write is only logged and the loop goes on, so one host's failure does not keep the
    // others from being recorded.
    if (auto err = redis_.SetEX(MonitorKey(id), utils::MarshalJSON(model::ToJSON(info)), StateLifetime)) {
      logger::Error("主机id:%lld,%s,临时状态缓存到redis失败: %s", static_cast<long long>(id), status.c_str(),
                    err.text().c_str());
    }
  }
  if (auto err = redis_.ReleaseLock(LockKey, token)) return vorn::Error("释放锁失败: " + err.text());
  return {};
}

std::vector<std::string> OpStates::StatesForListing(const std::vector<int64_t>& hostIds) const {
  std::vector<std::string> out(hostIds.size());
  for (size_t i = 0; i < hostIds.size(); ++i) {
    auto found = redis_.Get(MonitorKey(hostIds[i]));
    if (!found) {
      logger::Warn("operation states not shown: reading host %lld's failed: %s", static_cast<long long>(hostIds[i]),
                   found.error().text().c_str());
      // The list already has its full length, so the remaining hosts keep empty states and
      // positions still match hostIds.
      break;
    }
    if (!*found) continue;
    // A value that is not a readable state shows as none.
    if (auto info = model::Unmarshal<model::MonitorAgentInfo>(**found)) out[i] = info->Status;
  }
  return out;
}

vorn::Error OpStates::Delete(const std::string& hostId) const {
  const std::string token = redis_.LockValue();
  auto locked = redis_.GetLock(LockKey, token, LockExpiration);
  if (!locked) return locked.error();
  if (!*locked) return {};
  // A failed delete leaves the lock to expire.
  if (auto err = redis_.Delete(std::string("monitor:id-") + hostId)) return err;
  if (auto err = redis_.ReleaseLock(LockKey, token)) return vorn::Error("释放锁失败: " + err.text());
  return {};
}

HostsByState OpStates::IsExistKey(const std::vector<int64_t>& hostIds) const {
  HostsByState out;
  // Both names refer to the members of out, so filling them fills the result.
  auto& [busy, free] = out;
  logger::Info("IsExistKey 开始执行，输入 hostIDs: %s", IdList(hostIds).c_str());
  const std::string token = redis_.LockValue();
  auto locked = redis_.GetLock(LockKey, token, LockExpiration);
  const bool ok = locked && *locked;
  logger::Info("IsExistKey 获取分布式锁结果: ok=%s, err=%s", ok ? "true" : "false", errText(locked.error()).c_str());
  if (!ok) {
    logger::Info("IsExistKey 获取锁失败，返回空列表和原始列表: []int{}, %s", IdList(hostIds).c_str());
    // A failed lock call and a lock held elsewhere end alike here, and the caller cannot tell
    // either from hosts that are really free.
    free = hostIds;
    return out;
  }
  for (int64_t id : hostIds) {
    const std::string key = MonitorKey(id);
    bool exists = redis_.IsExistKey(key);  // an error reads as absent
    logger::Info("检查主机 id=%lld, key=%s, 存在状态: %s", static_cast<long long>(id), key.c_str(),
                 exists ? "true" : "false");
    (exists ? busy : free).push_back(id);
  }
  (void)redis_.ReleaseLock(LockKey, token);
  logger::Info("IsExistKey 执行完成，有操作状态的主机 InMap: %s, 无操作状态的主机 noInMap: %s", IdList(busy).c_str(),
               IdList(free).c_str());
  return out;
}

}  // namespace vorn::hosts::opstate
