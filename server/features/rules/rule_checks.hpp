// The checks of a rule body before anything is read or changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/features/rules/alerttemplate.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::rules {

inline constexpr const char* kNulInRule = "告警规则不能包含空字符";
inline constexpr const char* kBadTarget = "监控机器不存在、无权访问或地址不符：";

// Hosts must be chosen (a batch without connected hosts is told apart); the threshold goes into
// the expression as written, so only a number may; no text may hold a NUL.
inline vorn::Error CheckRuleBody(const model::Rule& rule) {
  if (!rule.Batches.empty() && rule.AlertTargets.empty()) return vorn::Error("批次中无(连接)主机，请重新选择");
  if (rule.AlertTargets.empty()) return vorn::Error("请选择监控机器");
  if (ThresholdInExpression(rule.MonitorMetrics) && !IsNumberThreshold(rule.AlarmThreshold)) {
    return vorn::Error(kBadThreshold);
  }
  for (const std::string* text : {&rule.AlertName, &rule.CustomDesc, &rule.MonitorMetrics, &rule.AlarmThreshold,
                                  &rule.Forsearch, &rule.Severity, &rule.Batches}) {
    if (text->find('\0') != std::string::npos) return vorn::Error(kNulInRule);
  }
  return {};
}

// Every chosen host, good or abnormal, is one of the caller's hosts (as the gateway lists them),
// named by its id with the address the platform gives that id; the first other one is refused
// by name.
inline vorn::Error CheckTargets(const model::Rule& rule, const std::vector<model::Host>& callerHosts) {
  std::unordered_map<int64_t, const std::string*> addressOf;
  addressOf.reserve(callerHosts.size());
  for (const auto& h : callerHosts) addressOf.emplace(h.HostId, &h.IP);
  auto check = [&](const model::RuleTarget& t) {
    auto it = addressOf.find(t.HostId);
    if (it != addressOf.end() && *it->second == t.IP) return vorn::Error();
    return vorn::Error(kBadTarget + ("hostId=" + std::to_string(t.HostId) + " ip=" + t.IP));
  };
  for (const auto& t : rule.AlertTargets)
    if (auto err = check(t)) return err;
  if (rule.AbnormalTargets) {
    for (const auto& t : *rule.AbnormalTargets)
      if (auto err = check(t)) return err;
  }
  return {};
}

}  // namespace vorn::rules
