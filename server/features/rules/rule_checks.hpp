// The checks of a rule body before anything is read or changed.
#pragma once

#include <string>

#include "server/features/rules/alerttemplate.hpp"
#include "server/model/model.hpp"
#include "server/utils/result.hpp"

namespace vorn::service {

inline constexpr const char* kNulInRule = "告警规则不能包含空字符";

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

}  // namespace vorn::service
